// What only the Windows build does: paths as the system writes them, the known folders, the
// command line through the system's own parser, files in use, and starting a program.
#include "platform.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <stop_token>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

std::string utf8(const std::wstring& text) {
  std::string out(
      static_cast<std::size_t>(WideCharToMultiByte(
          CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr)),
      '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                      static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

TEST(WindowsPaths, NativeGivesUtf8WithBackslashes) {
  EXPECT_EQ(platform::native(fs::path(L"C:/Games/caf\u00e9/a.exe")),
            "C:\\Games\\caf\xC3\xA9\\a.exe");
  EXPECT_EQ(platform::native(fs::path(L"C:\\x") / L"\u65e5\u672c"),
            "C:\\x\\\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(WindowsPaths, FilesWithNonAsciiNamesRoundTrip) {
  TempDir dir;
  const fs::path file = dir.path() / L"caf\u00e9 \u65e5.json";
  ASSERT_TRUE(platform::replace_file(file, "caf\xC3\xA9", platform::Readers::everyone));
  EXPECT_EQ(platform::read_file(file, 1 << 20), "caf\xC3\xA9");
  // The name reached the system as those characters, not as bytes of another code page.
  EXPECT_NE(GetFileAttributesW((dir.path().wstring() + L"\\caf\u00e9 \u65e5.json").c_str()),
            INVALID_FILE_ATTRIBUTES);
  const auto missing = platform::read_file(dir.path() / L"\u00e9-missing", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), platform::native(dir.path()) + "\\\xC3\xA9-missing: " +
                                 testing::system_reason(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsPaths, KnownFoldersAreTheRoamingAndLocalApplicationData) {
  auto config = platform::config_home();
  auto data = platform::data_home();
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(config->is_absolute());
  EXPECT_TRUE(data->is_absolute());
  EXPECT_NE(*config, *data);
  const char* appdata = std::getenv("APPDATA");
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(appdata, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(fs::equivalent(*config, appdata));
  EXPECT_TRUE(fs::equivalent(*data, local));
}

// The quoting is checked against CommandLineToArgvW, which splits as the C runtime does.
TEST(WindowsCommandLine, TheSystemsParserGivesEachArgumentBack) {
  const std::vector<std::string> args = {"velmora-client.exe",
                                         "",
                                         "a b",
                                         "tab\there",
                                         "ab\"c",
                                         "\\",
                                         "a\\\\b",
                                         "a\\\"b",
                                         "a b\\",
                                         "C:\\Program Files\\Velmora\\",
                                         "\"\"",
                                         "x\\\\\"",
                                         "caf\xC3\xA9"};
  const std::string line = platform::windows_command_line(args);
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(
                        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0)),
                    L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
                      static_cast<int>(wide.size()));
  int count = 0;
  wchar_t** split = CommandLineToArgvW(wide.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(utf8(split[i]));
  LocalFree(split);
  EXPECT_EQ(back, args) << line;
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The file opened as a running program's file is, without delete sharing, so that nothing may
// replace it while the handle is open; none when it cannot be opened.
Handle hold_as_running(const fs::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The game's file, "old", held open as the running game holds it, and a verified download, "new",
// beside it.
class GameInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text_file(download, "new");
    write_text_file(game, "old");
    running = hold_as_running(game);
    ASSERT_TRUE(running);
  }

  TempDir dir;
  const fs::path game = dir.path() / "game.exe";
  const fs::path download = dir.path() / "new";
  Handle running;
};

// Held through the whole rename, longer than it waits: the rename fails with the reason the
// system gives for a single try.
TEST_F(GameInUse, ARenameOntoItGivesTheSystemsReason) {
  ASSERT_FALSE(MoveFileExW(download.c_str(), game.c_str(), MOVEFILE_REPLACE_EXISTING));
  const DWORD refusal = GetLastError();
  const auto renamed = platform::rename_file(download, game);
  running.reset();
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), platform::native(game) + ": " + testing::system_reason(refusal));
  EXPECT_EQ(read_text_file(game), "old");
  EXPECT_TRUE(platform::rename_file(download, game));
  EXPECT_EQ(read_text_file(game), "new");
}

// The game closing, or a scan ending, a moment after the download is verified.
TEST_F(GameInUse, ARenameWaitsForItToBeSoonLetGo) {
  std::jthread let_go([this] {
    Sleep(300);
    running.reset();
  });
  const auto renamed = platform::rename_file(download, game);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(read_text_file(game), "new");
  EXPECT_FALSE(fs::exists(download));
}

TEST(WindowsFiles, WriterMakesOnlyNewFilesAndMakeExecutableNeedsOnlyTheFile) {
  TempDir dir;
  // Whatever stands at the path is never opened, let alone written through.
  write_text_file(dir.path() / "part", "longer old text");
  EXPECT_FALSE(platform::FileWriter::create(dir.path() / "part"));
  EXPECT_EQ(read_text_file(dir.path() / "part"), "longer old text");
  fs::remove(dir.path() / "part");
  auto writer = platform::FileWriter::create(dir.path() / "part");
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write("ab"));
  ASSERT_TRUE(writer->write(std::string(3 << 20, 'c')));
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(read_text_file(dir.path() / "part"), "ab" + std::string(3 << 20, 'c'));
  EXPECT_TRUE(platform::make_executable(dir.path() / "part"));
  EXPECT_FALSE(platform::make_executable(dir.path() / "missing"));
  std::string pieces;
  int count = 0;
  ASSERT_TRUE(platform::read_pieces(dir.path() / "part", [&](std::string_view piece) {
    pieces.append(piece);
    ++count;
  }));
  EXPECT_EQ(pieces, read_text_file(dir.path() / "part"));
  EXPECT_EQ(count, 4);  // pieces of 1 MiB
  EXPECT_FALSE(platform::read_pieces(dir.path(), [](std::string_view) {}));
}

// The free-space check adds up what goes to each file system by this number.
TEST(WindowsFiles, EveryFolderOfOneFileSystemNamesItAlike) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  const auto file_system = platform::file_system_of(dir.path());
  ASSERT_TRUE(file_system);
  EXPECT_EQ(platform::file_system_of(dir.path() / "a" / "b"), file_system);
  EXPECT_EQ(platform::file_system_of(dir.path() / "missing"), std::nullopt);
}

// The record of verified files trusts a file whose identity is unchanged: the file's own fields
// must tell every change, a write whose last-write time was put back included.
TEST(WindowsFiles, AFilesIdentityTellsEveryChange) {
  TempDir dir;
  const fs::path file = dir.path() / "a.pak";
  write_text_file(file, "first bytes");
  const auto first = platform::file_identity(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::file_identity(file), first);
  EXPECT_EQ(first->size, 11u);
  // Within a day of now, counted from 1970.
  const auto now_ns = static_cast<std::int64_t>(platform::now_seconds()) * 1'000'000'000;
  EXPECT_LT(std::abs(first->modified_ns - now_ns), std::int64_t{86'400} * 1'000'000'000);

  const auto put_back_write_time = [&](const std::function<void()>& change) {
    FILETIME written;
    {
      const HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(GetFileTime(handle, nullptr, nullptr, &written));
      CloseHandle(handle);
    }
    Sleep(20);
    change();
    const HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &written));
    CloseHandle(handle);
  };
  put_back_write_time([&] { write_text_file(file, "other bytes"); });
  const auto written = platform::file_identity(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->modified_ns, first->modified_ns);
  EXPECT_NE(written, first);

  put_back_write_time([&] {
    write_text_file(dir.path() / "copy", "other bytes");
    ASSERT_TRUE(
        MoveFileExW((dir.path() / "copy").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
  });
  const auto replaced = platform::file_identity(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->number, written->number);

  EXPECT_EQ(platform::file_identity(dir.path()), std::nullopt);
  EXPECT_EQ(platform::file_identity(dir.path() / "missing"), std::nullopt);
}

TEST(WindowsFiles, AppendReopensOnlyARegularFileOfItsOwn) {
  TempDir dir;
  testing::expect_append_goes_on_after_the_bytes(dir.path());

  // A second name of another file would change that file too.
  write_text_file(dir.path() / "other", "not a part file");
  ASSERT_TRUE(CreateHardLinkW((dir.path() / "second.part").c_str(), (dir.path() / "other").c_str(),
                              nullptr));
  EXPECT_FALSE(platform::FileWriter::append(dir.path() / "second.part", [](std::string_view) {}));
  EXPECT_FALSE(platform::FileWriter::append(dir.path() / "missing", [](std::string_view) {}));
  EXPECT_FALSE(platform::FileWriter::append(dir.path(), [](std::string_view) {}));
  EXPECT_EQ(read_text_file(dir.path() / "other"), "not a part file");
}

TEST(WindowsFiles, TheLockExcludesAnotherHandleUntilItGoes) {
  TempDir dir;
  const fs::path lock_file = dir.path() / "a.lock";
  auto held = platform::FileLock::take(lock_file);
  ASSERT_TRUE(held) << held.error();
  HANDLE other = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED whole{};
  EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                          MAXDWORD, &whole));
  { auto gone = std::move(*held); }
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole));
  CloseHandle(other);
}

// Another launcher that holds the lock and hangs never holds up a Cancel: the wait ends at the
// stop.
TEST(WindowsFiles, AWaitForTheLockEndsAtTheStop) {
  TempDir dir;
  const fs::path lock_file = dir.path() / "a.lock";
  auto held = platform::FileLock::take(lock_file);
  ASSERT_TRUE(held) << held.error();
  std::stop_source stop;
  std::jthread cancel([&] {
    Sleep(200);
    stop.request_stop();
  });
  const auto waited = platform::FileLock::take(lock_file, stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), platform::native(lock_file) + ": stopped");
}

// The started program is this test program in its "record-args" role, which writes the
// arguments it was given and its working folder into a file.
TEST(WindowsProcess, StartsTheProgramWithItsArgumentsInItsFolder) {
  TempDir dir;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::vector<std::string> args = {"game",        "a b", "\"q\"",
                                         "caf\xC3\xA9", "",    "C:\\dir with space\\"};
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", "record-args");
  const auto started = platform::start_process(self, args, dir.path());
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", nullptr);
  ASSERT_TRUE(started) << started.error();
  const fs::path record = dir.path() / "args.txt";
  // The program runs on its own: wait for its record, which it renames into place when whole.
  // The bound only keeps a broken child from hanging the run.
  for (int wait = 0; wait < 6000 && !fs::exists(record); ++wait) Sleep(10);
  ASSERT_TRUE(fs::exists(record)) << "the started program left no record";
  std::string expected = platform::native(dir.path()) + "\n";
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(read_text_file(record), expected);

  const auto missing = platform::start_process(dir.path() / "missing.exe", args, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), testing::system_reason(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsThreads, RunsTheWorkOnAThreadWithTheStackAskedFor) {
  bool ran = false;
  DWORD caller = GetCurrentThreadId();
  DWORD worker = caller;
  // Deeper than the default 1 MiB stack allows: 4 MiB used on a 16 MiB reservation.
  auto result = platform::run_on_thread(16u << 20, [&] {
    worker = GetCurrentThreadId();
    volatile char big[4 << 20];
    big[0] = 1;
    big[sizeof(big) - 1] = 1;
    ran = big[0] == 1 && big[sizeof(big) - 1] == 1;
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(ran);
  EXPECT_NE(worker, caller);
}

TEST(WindowsSha256, MatchesTheKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  const std::string a_million(1'000'000, 'a');
  pieces.add(std::string_view(a_million).substr(0, 3));
  pieces.add(std::string_view(a_million).substr(3));
  EXPECT_EQ(pieces.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // MD5 (RFC 1321's test suite), as S3-compatible stores list it.
  EXPECT_EQ(digest_hex(DigestKind::md5, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digest_hex(DigestKind::md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  Digest md5_pieces(DigestKind::md5);
  md5_pieces.add(std::string_view(a_million).substr(0, 3));
  md5_pieces.add(std::string_view(a_million).substr(3));
  EXPECT_EQ(md5_pieces.hex(), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
}  // namespace velmora
