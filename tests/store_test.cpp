/*
 * Exercises the launcher's two stored files, launcher.json for settings and sessions.json for
 * sign-ins, through real files in a temporary folder. A test typically puts text in place or
 * writes through the store, loads it back, and compares both the values and the bytes on disk. Two
 * rules run through the tests: reading leaves the disk as it was, and a write replaces a file
 * whole or leaves it alone. The later tests kill writers midway and let several write at once, in
 * threads and in processes, to show that neither a torn file nor a lost change results.
 */
#include "store.hpp"
#include "session.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using testing::as_an_ordinary_user;
#endif
using testing::read_text_file;
using testing::sessions_file;
using testing::TempDir;
using testing::write_text_file;

// The expected files lie two levels above the JSON suite that the build names, so both are found
// from the one path.
const fs::path kData = fs::path(VELMORA_JSON_SUITE).parent_path().parent_path();

fs::path settings_file(const Store& store) { return store.data_dir / "launcher.json"; }

// The extra text goes in just before the closing brace, so it has to bring its own leading comma,
// as in ,"z":1.
std::string profile_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"N","web_url":"http://h","address":"h:1",)" +
         R"("own_exe":"","log":false,"connect":true)" + extra + "}";
}

// An expiry of 100 is long past, yet load_sessions gives such sessions back: loading does not
// compare the expiry with the clock.
Signed session(const std::string& token, std::uint64_t expires = 100) {
  return {.token = token, .expires = expires, .username = "u", .email = "u@example.org"};
}

TEST(Settings, DefaultsComeWithoutWritingAFile) {
  TempDir dir;
  const Settings settings = load_settings(dir.store());
  ASSERT_EQ(settings.profiles.size(), 2u);
  EXPECT_EQ(settings.profiles[0].id, "production");
  EXPECT_TRUE(settings.profiles[0].web_url.starts_with("https://"));
  EXPECT_TRUE(settings.profiles[0].address.ends_with(":5017"));
  EXPECT_EQ(settings.profiles[1].web_url, "http://127.0.0.1:5031");
  EXPECT_EQ(settings.selected, "production");
  // Loading must not even create the data folder; only a write does that.
  EXPECT_FALSE(fs::exists(dir.store().data_dir));
}

TEST(Settings, SelectingAProfileWritesTheExactForm) {
  TempDir dir;
  ASSERT_TRUE(select_profile(dir.store(), "local"));
  // On a fresh store the selection is applied to the defaults and the whole result is written, so
  // the file is compared byte for byte, layout included.
  EXPECT_EQ(read_text_file(settings_file(dir.store())),
            read_text_file(kData / "launcher-local.json"));
  EXPECT_EQ(load_settings(dir.store()).selected, "local");
}

struct UnusableCase {
  const char* label;
  std::string text;
  // GoogleTest finds this by name and prints the label for a failing case; otherwise it would dump
  // the struct's raw bytes.
  friend void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.label; }
};

class UnusableSettings : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableSettings, GiveTheDefaultsAndStayUntouched) {
  TempDir dir;
  const Store store = dir.store();
  write_text_file(settings_file(store), GetParam().text);
  EXPECT_EQ(load_settings(store), default_settings());
  EXPECT_EQ(read_text_file(settings_file(store)), GetParam().text);
}

// The sound text that several cases below spoil in one place. Cutting off its last two characters,
// for example, leaves the text "a without its closing quote and the object without its brace.
const std::string kGood = R"({"profiles":[)" + profile_json("a") + R"(],"selected":"a"})";

// One flaw makes the whole file unusable; no sound part of it is used beside defaults. The array
// case fails because a settings record in array form has exactly two elements, profiles and
// selected. The labels pass through test_name because GoogleTest takes only letters, digits and
// underscores in a case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSettings,
    ::testing::Values(
        UnusableCase{"empty object", "{}"}, UnusableCase{"empty file", ""},
        UnusableCase{"cut off", kGood.substr(0, kGood.size() - 2)},
        UnusableCase{"byte-order mark", "\xEF\xBB\xBF" + kGood},
        UnusableCase{"second value", kGood + " {}"},
        UnusableCase{"selected twice", R"({"profiles":[],"selected":"a","selected":"b"})"},
        UnusableCase{"profile lacks own_exe",
                     R"({"profiles":[{"id":"a","name":"N","web_url":"","address":"",)"
                     R"("log":true,"connect":true}],"selected":"a"})"},
        UnusableCase{"log as text", R"({"profiles":[{"id":"a","name":"N","web_url":"",)"
                                    R"("address":"","own_exe":"","log":"true","connect":true}],)"
                                    R"("selected":"a"})"},
        UnusableCase{"selected null", R"({"profiles":[],"selected":null})"},
        UnusableCase{"profiles an object", R"({"profiles":{},"selected":"a"})"},
        UnusableCase{"array of wrong length", R"([[],"a","b"])"},
        UnusableCase{"top level a string", R"("settings")"}),
    [](const auto& info) { return testing::test_name(info.param.label); });

TEST(Settings, LoadsWhatTheFileHoldsInEitherRecordForm) {
  TempDir dir;
  const Store store = dir.store();
  // A record may be an object, with its members in whatever order and unknown ones skipped, or an
  // array with the values in fixed order. Loading does not judge the content: two profiles with
  // the same id both stay, and an empty profile list is a usable file that does not bring the
  // defaults back.
  const std::pair<std::string, Settings> cases[] = {
      {R"({"selected":"x","extra":[1,{"y":2}],"profiles":[)" + profile_json("a", R"(,"z":null)") +
           "," + profile_json("a") + "]}",
       Settings{{Profile{"a", "N", "http://h", "h:1", "", false, true},
                 Profile{"a", "N", "http://h", "h:1", "", false, true}},
                "x"}},
      {R"([[["b","B","w","a:2","/opt/c",true,false]],"b"])",
       Settings{{Profile{"b", "B", "w", "a:2", "/opt/c", true, false}}, "b"}},
      {R"({"profiles":[],"selected":""})", Settings{{}, ""}},
  };
  for (const auto& [text, expected] : cases) {
    write_text_file(settings_file(store), text);
    EXPECT_EQ(load_settings(store), expected) << text;
  }
}

TEST(Settings, UnknownMembersDoNotSurviveAWrite) {
  TempDir dir;
  const Store store = dir.store();
  write_text_file(settings_file(store), R"({"profiles":[)" + profile_json("a", R"(,"z":1)") +
                                            R"(],"selected":"a","q":2})");
  // Loading keeps only the known members, and the write builds the text anew from those, so z in
  // the profile and q at the top are both gone.
  ASSERT_TRUE(write_settings(store, load_settings(store)));
  const std::string written = read_text_file(settings_file(store));
  EXPECT_EQ(written.find("\"z\""), std::string::npos);
  EXPECT_EQ(written.find("\"q\""), std::string::npos);
}

TEST(Settings, SelectProfileTakesExactIdsOnly) {
  TempDir dir;
  const Store store = dir.store();
  // A default profile has the id local, but the match is case-sensitive. The refusal comes before
  // anything is written, so no data folder appears.
  EXPECT_EQ(select_profile(store, "Local").error(), "no profile Local");
  EXPECT_FALSE(fs::exists(store.data_dir));

  // The file is usable and lists no profiles, so the defaults do not step in. That local is
  // already the selected id does not help: it has to be among the profiles.
  write_text_file(settings_file(store), R"({"profiles":[],"selected":"local"})");
  EXPECT_EQ(select_profile(store, "local").error(), "no profile local");
  EXPECT_EQ(read_text_file(settings_file(store)), R"({"profiles":[],"selected":"local"})");
}

TEST(Settings, WriteFailuresNameThePathAndTheReason) {
  TempDir dir;
  Store store = dir.store();

  fs::create_directories(settings_file(store));  // a folder where the file should be
  auto result = write_settings(store, default_settings());
  ASSERT_FALSE(result);
#ifdef _WIN32
  EXPECT_EQ(result.error(),
            settings_file(store).string() + ": " + testing::system_reason(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(result.error(), settings_file(store).string() + ": Is a directory");
#endif

  // Here a plain file stands where a parent folder is needed, so the data folder cannot be made.
  // The error then names that folder and not launcher.json, and only its start is checked, which
  // leaves the wording of the reason open.
  store.data_dir = dir.path() / "plain-file" / "app";
  write_text_file(dir.path() / "plain-file", "x");
  result = write_settings(store, default_settings());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(store.data_dir.string() + ": ")) << result.error();
}

#ifdef _WIN32
TEST(Settings, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(write_settings(store, default_settings()));
  const std::string before = read_text_file(settings_file(store));
  // The read-only attribute is what a player sets in the file's properties.
  ASSERT_TRUE(SetFileAttributesW(settings_file(store).c_str(), FILE_ATTRIBUTE_READONLY));

  // The new settings must differ from the stored ones, or a write that went through would leave
  // the same bytes and pass the last check.
  Settings changed = default_settings();
  changed.selected = "local";
  auto result = write_settings(store, changed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            settings_file(store).string() + ": " + testing::system_reason(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_text_file(settings_file(store)), before);
  // Windows refuses to delete a file that carries the read-only attribute, so it is taken off
  // before the temporary folder is cleaned up.
  SetFileAttributesW(settings_file(store).c_str(), FILE_ATTRIBUTE_NORMAL);
}

#else
TEST(Settings, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(write_settings(store, default_settings()));
  const std::string before = read_text_file(settings_file(store));
  // Everyone may write the folders, so only the file's own mode protects it.
  for (const fs::path& folder : {dir.path(), store.data_dir.parent_path(), store.data_dir})
    fs::permissions(folder, fs::perms::all);
  // Replacing a file by renaming needs write access to its folder alone, which everyone now has.
  // The refusal therefore has to come from respecting the mode of the old file.
  fs::permissions(settings_file(store), fs::perms::owner_read | fs::perms::others_read);

  Settings changed = default_settings();
  changed.selected = "local";
  // Root is not held back by file modes, so the write runs as an ordinary user. The outcome comes
  // back as text, with written standing for a success that must not happen.
  EXPECT_EQ(as_an_ordinary_user([&] {
              auto result = write_settings(store, changed);
              return result ? std::string("written") : result.error();
            }),
            settings_file(store).string() + ": Permission denied");
  EXPECT_EQ(read_text_file(settings_file(store)), before);
}
#endif

#ifdef _WIN32
TEST(Settings, AKilledWriterNeverLeavesAnUnusableFile) {
  TempDir dir;
  const Store store = dir.store();

  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(write_settings(store, default_settings()));
    // These bytes are the mark that the writer has not replaced the file yet; the loop below waits
    // for them to change.
    const std::string small = read_text_file(settings_file(store));
    // The writer (the "settings-writer" role) rewrites a large file until it is killed.
    const HANDLE writer = testing::start_self("settings-writer", {dir.path().string()});
    // It is killed only once it writes, so that the kill lands among its writes.
    while (read_text_file(settings_file(store)) == small) Sleep(1);
    // The wait grows by 15 ms a round, from 20 to 80, so that the kills fall at different points
    // of a write.
    Sleep(static_cast<DWORD>(20 + 15 * round));
    TerminateProcess(writer, 9);
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    // Whenever the kill came, the file must hold one whole settings text, the last one that was
    // put in place. Parsing finds a cut-off text, and decoding finds one that is JSON but no
    // settings record.
    auto text = read_text_file(settings_file(store));
    auto json = parse_json(text);
    ASSERT_TRUE(json) << json.error();
    EXPECT_TRUE(decode_settings(*json)) << "round " << round;
  }
  // What the killed writers left is swept by the next write; another live writer's is not.
  const HANDLE live = testing::start_self("sleeper", {});
  // A temporary file's name carries the number of the process that writes it. The sleeper is still
  // running during the next write, so a file with its number must be left alone.
  const std::string live_file = ".launcher.json.tmp-" + std::to_string(GetProcessId(live)) + "-0";
  write_text_file(store.data_dir / live_file, "a live process's");
  ASSERT_TRUE(write_settings(store, default_settings()));
  TerminateProcess(live, 9);
  WaitForSingleObject(live, INFINITE);
  CloseHandle(live);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store.data_dir))
    left.push_back(entry.path().filename().string());
  // A folder is listed in no set order, so the names are sorted before they are compared. The lock
  // file belongs to the expected rest: it stays after a write.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{live_file, "launcher.json", "launcher.json.lock"}));
}

#else
TEST(Settings, AKilledWriterNeverLeavesAnUnusableFile) {
  TempDir dir;
  const Store store = dir.store();
  Settings big = default_settings();
  // About two thousand profiles make each write long enough for a kill to land inside it.
  big.profiles.resize(2000, default_settings().profiles[1]);
  ASSERT_TRUE(write_settings(store, big));

  for (int round = 0; round < 5; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; only the
      // kill ends it. The changing selected id makes each write a different text.
      for (int i = 0;; ++i) {
        big.selected = std::to_string(i);
        (void)write_settings(store, big);
      }
    }
    // The rounds wait 20, 35, 50, 65 and 80 ms, which spreads the kills over different points of a
    // write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    auto text = read_text_file(settings_file(store));
    auto json = parse_json(text);
    ASSERT_TRUE(json) << json.error();
    EXPECT_TRUE(decode_settings(*json)) << "round " << round;
  }
  // What the killed writers left is swept by the next write; another live writer's is not.
  write_text_file(store.data_dir / ".launcher.json.tmp-1-0", "a live process's");
  // Process 1 runs as long as the system does, so the temporary file with its number counts as a
  // live writer's. The killed children have been waited for, so their numbers no longer name a
  // process and their files can go.
  ASSERT_TRUE(write_settings(store, default_settings()));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store.data_dir))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".launcher.json.tmp-1-0", "launcher.json",
                                            "launcher.json.lock"}));
}
#endif

TEST(Sessions, WrittenInByteOrderOfTheirUrlsInTheExactForm) {
  TempDir dir;
  const Store store = dir.store();
  // The URL with the trailing slash is stored first but must come second in the file, since a text
  // sorts before a longer one that it begins. The two URLs are separate keys: the slash is not
  // trimmed away.
  ASSERT_TRUE(set_session(store, "http://127.0.0.1:5031/", Signed{"t2", 0, "b", "b@example.org"}));
  // These values are awkward to write: the token needs escapes for a quote, a backslash and a line
  // break, the name is not ASCII, and the expiry is the largest 64-bit number, which a
  // floating-point double would round.
  ASSERT_TRUE(
      set_session(store, "http://127.0.0.1:5031",
                  Signed{"t\"1\\\n", 18446744073709551615ull, "\xC3\x85sa", "a@example.org"}));
  EXPECT_EQ(read_text_file(sessions_file(store)), read_text_file(kData / "sessions-two.json"));
  EXPECT_EQ(load_sessions(store).size(), 2u);

  // Passing no session removes the entry for exactly this URL and leaves its near twin.
  ASSERT_TRUE(set_session(store, "http://127.0.0.1:5031/", std::nullopt));
  const Sessions left = load_sessions(store);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, "http://127.0.0.1:5031");
}

#ifdef _WIN32
// Only the current user is let in: no entry of the file's DACL allows anyone else (the local
// system aside, which Wine adds to what it shows).
TEST(Sessions, FileIsForTheUserOnly) {
  TempDir dir;
  const Store store = dir.store();
  // Removing a session that is not there still writes the file, which gives an empty object whose
  // access rights can be examined.
  ASSERT_TRUE(set_session(store, "u", std::nullopt));
  EXPECT_EQ(read_text_file(sessions_file(store)), "{}");

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed; the second one fills it.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  // The identifier points into the user buffer, so that buffer has to live until the last
  // comparison.
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof(system_sid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The list returned in dacl lies inside descriptor. Only the descriptor is freed, and only after
  // the list has been walked.
  ASSERT_EQ(
      GetNamedSecurityInfoW(sessions_file(store).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
      ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);  // a null DACL would let everyone in
  bool mine = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // All entry kinds begin with the same header, so the kind can be read through this type before
    // it is known to fit.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The identifier is stored in place at the end of the entry, and SidStart is merely its first
    // word, so its address serves as the identifier.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, me))
      mine = (allowed->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
             (allowed->Mask & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE;
    else
      EXPECT_TRUE(EqualSid(sid, system_sid)) << "entry " << i << " lets someone else in";
  }
  // The user's own entry must exist and grant both reading and writing; a list that let nobody in
  // would pass the loop without this.
  EXPECT_TRUE(mine);
  LocalFree(descriptor);
}

#else
TEST(Sessions, FileIsForTheUserOnly) {
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(set_session(store, "u", std::nullopt));
  EXPECT_EQ(read_text_file(sessions_file(store)), "{}");
  struct stat info {};
  ASSERT_EQ(::stat(sessions_file(store).c_str(), &info), 0);
  // The mask drops the file-type bits that stat returns along with the mode. What remains must be
  // reading and writing for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

TEST(Sessions, UnusableFileReadsAsNoSessionsAndIsReplacedByTheNextWrite) {
  TempDir dir;
  const Store store = dir.store();
  const std::string good = R"("token":"t","username":"u","email":"e")";
  // An expiry has to be written as a plain whole number from zero up: 1e3 is refused although it
  // equals 1000. Record b is sound each time, yet one bad record makes the whole file read as no
  // sessions.
  for (const std::string expires : {"1.7e9", "-1", "\"5\"", "1e3", "null"}) {
    const std::string text =
        R"({"a":{"expires":)" + expires + "," + good + R"(},"b":{"expires":1,)" + good + "}}";
    write_text_file(sessions_file(store), text);
    EXPECT_TRUE(load_sessions(store).empty()) << expires;
    EXPECT_EQ(read_text_file(sessions_file(store)), text);
  }
  // Only c is there afterwards: b is not rescued from the unusable file.
  ASSERT_TRUE(set_session(store, "c", session("t")));
  EXPECT_EQ(load_sessions(store), (Sessions{{"c", session("t")}}));
}

#ifndef _WIN32
// What stands at a store file's place may be no file at all, or one far larger than any the
// launcher writes: it is unusable at once, never waited on or read into memory whole, and kept
// beside the file that the next write makes.
TEST(Store, AFileThatIsNoFileOrTooLargeIsUnusableAtOnce) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& file)> arrange;
  };
  // Opening a FIFO to read normally blocks until someone writes to it, and /dev/zero never ends.
  // The third file is 17 MiB of spaces after an empty object. For sessions.json that text would be
  // usable at a smaller size and would also load as no sessions, so it is the kept copy checked
  // below that shows the size was what counted.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"a usable file past the size bound",
       [](const fs::path& file) { write_text_file(file, "{}" + std::string(17 << 20, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Store store = dir.store();
    // The arranging functions use the path directly, so the folder must exist first.
    fs::create_directories(store.data_dir);
    c.arrange(settings_file(store));
    c.arrange(sessions_file(store));
    EXPECT_EQ(load_settings(store), default_settings());
    EXPECT_TRUE(load_sessions(store).empty());

    ASSERT_TRUE(write_settings(store, default_settings()));
    ASSERT_TRUE(set_session(store, "https://a.example", session("t")));
    EXPECT_EQ(load_settings(store), default_settings());
    EXPECT_EQ(load_sessions(store).size(), 1u);
    // What follows .unusable- in a kept name is left open, so only the part before it, the
    // original file's name, is compared.
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(store.data_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.contains(".unusable-")) kept.insert(name.substr(0, name.find(".unusable-")));
    }
    EXPECT_EQ(kept, (std::set<std::string>{"launcher.json", "sessions.json"}));
  }
}
#endif

TEST(Store, AnUnusableFileIsKeptBesideTheOneThatReplacesIt) {
  TempDir dir;
  const Store store = dir.store();
  const std::string bad_sessions =
      R"({"a":{"token":"t","expires":"soon","username":"u","email":"e"}})";
  const std::string bad_settings = R"({"profiles":[],"selected":"x"} junk)";
  write_text_file(sessions_file(store), bad_sessions);
  write_text_file(settings_file(store), bad_settings);
  // The old file is made readable by all on purpose: the kept copy must be narrowed to its owner
  // and not simply inherit this mode.
  fs::permissions(settings_file(store), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(set_session(store, "c", session("t")));
  ASSERT_TRUE(write_settings(store, default_settings()));
  ASSERT_TRUE(set_session(store, "d", session("t")));  // a usable file is not kept again

  std::map<std::string, std::string> kept;
  for (const auto& entry : fs::directory_iterator(store.data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".unusable-") == std::string::npos) continue;
    kept[name.substr(0, name.find(".unusable-"))] = read_text_file(entry.path());
#ifndef _WIN32
    // On Windows std::filesystem's permissions are the read-only attribute alone: the kept file
    // is not narrowed to its owner there.
    EXPECT_EQ(entry.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
#endif
  }
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"launcher.json", bad_settings},
                                                      {"sessions.json", bad_sessions}}));
  // Sessions c and d are both there, so the second write built on the first one's file. The record
  // a stays in the kept copy only.
  EXPECT_EQ(load_sessions(store).size(), 2u);
}

// Each writer runs sign_in_and_out_by_turns; whether every one of them reported success.
bool run_writers_in_threads(const TempDir& dir, int writers) {
  std::vector<std::future<bool>> runs;
  for (int writer = 0; writer < writers; ++writer)
    runs.push_back(std::async(std::launch::async, [&dir, writer] {
      return testing::sign_in_and_out_by_turns(dir.store(), writer);
    }));
  bool all = true;
  // Waiting stands to the left of &&, so a writer that failed does not keep the results of later
  // ones from being collected.
  for (auto& run : runs) all = run.get() && all;
  return all;
}

#ifdef _WIN32
// Windows has no fork: each writer is this program again, in its "session-writer" role.
bool run_writers_in_processes(const TempDir& dir, int writers) {
  std::vector<HANDLE> started;
  for (int writer = 0; writer < writers; ++writer)
    started.push_back(
        testing::start_self("session-writer", {dir.path().string(), std::to_string(writer)}));
  bool all = true;
  for (const HANDLE process : started) {
    WaitForSingleObject(process, INFINITE);
    // The code starts as a failure, so a process whose exit code cannot be read does not count as
    // a success.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    all = code == 0 && all;
  }
  return all;
}
#else
bool run_writers_in_processes(const TempDir& dir, int writers) {
  std::vector<pid_t> started;
  for (int writer = 0; writer < writers; ++writer) {
    const pid_t process = ::fork();
    // The child leaves through _exit, which skips the exit handlers and the flushing of output
    // buffers that it copied from the test program.
    if (process == 0) ::_exit(testing::sign_in_and_out_by_turns(dir.store(), writer) ? 0 : 1);
    if (process > 0) started.push_back(process);
  }
  // A fork that failed adds no process, so the count falls short and the run counts as failed even
  // if the other writers succeed.
  bool all = static_cast<int>(started.size()) == writers;
  for (const pid_t process : started) {
    int status = 0;
    ::waitpid(process, &status, 0);
    // A child ended by a signal has no exit code of its own and counts as a failure.
    all = WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}
#endif

// The window and velmora-cli, or two tasks of the window, write sessions.json at the same time:
// each signs its own sites in and out while the others do theirs. The file's lock is taken per
// open file, so threads of one process and separate processes are two ways for writes to meet;
// a few rounds each, since a lost write shows only when the writes happen to meet, and the first
// writes of a fresh store also race to make its folder.
TEST(Sessions, WritersAtOnceLoseNoChange) {
  struct Writers {
    const char* label;
    bool (*run)(const TempDir&, int);
  };
  const Writers kinds[] = {{"threads of one process", run_writers_in_threads},
                           {"several processes", run_writers_in_processes}};
  struct Start {
    const char* label;
    Sessions stored;
  };
  // The second start has a session that no writer touches; it is lost if a writer saves a list it
  // read before someone else's change.
  const Start starts[] = {
      {"nothing stored yet", {}},
      {"another site's session stored", {{"http://bystander.example", session("kept", 7)}}},
  };
  // Two kinds of writers, two starts and three rounds make twelve runs of eight writers, each on a
  // fresh folder.
  constexpr int kWriters = 8;
  constexpr int kRounds = 3;
  for (const Writers& kind : kinds)
    for (const Start& start : starts)
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(kind.label) + ", " + start.label + ", round " +
                     std::to_string(round));
        TempDir dir;
        const Store store = dir.store();
        for (const auto& [url, stored] : start.stored) ASSERT_TRUE(set_session(store, url, stored));
        EXPECT_TRUE(kind.run(dir, kWriters));
        Sessions expected = start.stored;
        // merge adds the sessions the writers should leave behind to those stored at the start,
        // and keeps the existing entry should a URL be in both.
        expected.merge(testing::sessions_left_by(kWriters));
        EXPECT_EQ(load_sessions(store), expected);
      }
}

TEST(Sessions, LaterMemberWinsAndExtraNamesAreSkipped) {
  TempDir dir;
  const Store store = dir.store();
  // Unlike a repeated member of the settings, a repeated URL is accepted here, and the later
  // record replaces the earlier one whole. That later record is in array form: token, expiry,
  // username, email.
  write_text_file(
      sessions_file(store),
      R"({"a":{"token":"old","expires":1,"username":"u","email":"u@example.org"},)"
      R"("a":["new",100,"u","u@example.org"],)"
      R"("b":{"x":{"y":[]},"token":"t","expires":100,"username":"u","email":"u@example.org"}})");
  EXPECT_EQ(load_sessions(store), (Sessions{{"a", session("new")}, {"b", session("t")}}));
  ASSERT_TRUE(set_session(store, "c", session("t")));
  EXPECT_EQ(read_text_file(sessions_file(store)).find("\"x\""), std::string::npos);
}

TEST(Sessions, RememberSignInStoresTheAnswerAndGivesItsAccount) {
  TempDir dir;
  const Store store = dir.store();
  // An older session under the same URL shows that a new sign-in replaces it.
  ASSERT_TRUE(set_session(store, "w", session("old")));
  const SignedIn answer{.token = "new", .expires = 7, .account = {"ann", "ann@example.org"}};
  auto account = remember_sign_in(store, "w", answer);
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (Account{"ann", "ann@example.org"}));
  EXPECT_EQ(load_sessions(store).at("w"), (Signed{"new", 7, "ann", "ann@example.org"}));

  // A folder in the file's place makes storing fail. The caller then gets the store's error and no
  // account, although the site's answer itself was good.
  fs::remove(sessions_file(store));
  fs::create_directories(sessions_file(store));
#ifdef _WIN32
  EXPECT_EQ(remember_sign_in(store, "w", answer).error(),
            sessions_file(store).string() + ": " + testing::system_reason(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(remember_sign_in(store, "w", answer).error(),
            sessions_file(store).string() + ": Is a directory");
#endif
}

}  // namespace
}  // namespace velmora
