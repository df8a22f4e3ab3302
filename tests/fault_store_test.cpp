// Faults from outside on the files the launcher keeps, with real processes and files: a launcher
// killed while it writes, a reader beside a writer, writers of the token file on many threads, a
// full disk and a data folder that may not be written. Whatever happens, no file is lost or left
// half written, and the failure is reported in the documented words.
#include "cli_support.hpp"
#include "fault_support.hpp"
#include "platform.hpp"
#include "session.hpp"
#include "store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::as_an_ordinary_user;
using testing::DiskKind;
using testing::give_to_the_ordinary_user;
using testing::in_child;
using testing::kDiskKinds;
using testing::names_in;
using testing::open_the_way;
using testing::Outcome;
using testing::outcome_of;
using testing::read_text_file;
using testing::reason;
using testing::report;
using testing::shrink_disk;
using testing::Site;
using testing::TempDir;

// --- What a writer writes: generations of the two files, each recognisable ---------------------

// About 20 KB of launcher.json for the killed writers, which must get through writes between
// kills, and 200 KB for the reader, which must have a chance to meet a write.
constexpr std::size_t kFewProfiles = 100;
constexpr std::size_t kManyProfiles = 1000;
const Signed kKeptSession{"kept-token", 7, "kept", "kept@example.org"};
constexpr const char* kKeptSite = "http://kept.example";
constexpr const char* kChangingSite = "http://changing.example";

Settings settings_generation(std::uint64_t k, std::size_t profiles = kFewProfiles) {
  Settings settings = default_settings();
  settings.profiles.resize(profiles, default_settings().profiles[1]);
  settings.selected = "g" + std::to_string(k);
  return settings;
}

Signed session_generation(std::uint64_t k) {
  return {"t" + std::to_string(k), k, "u", "u@example.org"};
}

void write_generation(const Store& store, std::uint64_t k) {
  (void)write_settings(store, settings_generation(k));
  (void)set_session(store, kChangingSite, session_generation(k));
}

// The generation that `text` is the whole written form of, or none when it is no such text.
std::optional<std::uint64_t> settings_generation_of(const std::string& text) {
  auto json = parse_json(text);
  if (!json) return std::nullopt;
  auto settings = decode_settings(*json);
  if (!settings || !settings->selected.starts_with("g")) return std::nullopt;
  const std::uint64_t k = std::stoull(settings->selected.substr(1));
  if (text != pretty(to_json(settings_generation(k, settings->profiles.size()))))
    return std::nullopt;
  return k;
}

std::optional<std::uint64_t> sessions_generation_of(const std::string& text) {
  auto json = parse_json(text, RepeatedNames::last_wins_at_top);
  if (!json || !json->is_object() || !json->contains(kChangingSite)) return std::nullopt;
  auto session = decode_signed((*json)[kChangingSite]);
  if (!session) return std::nullopt;
  const std::uint64_t k = session->expires;
  const Sessions whole = {{kKeptSite, kKeptSession}, {kChangingSite, session_generation(k)}};
  if (text != pretty(to_json(whole))) return std::nullopt;
  return k;
}

// The processes whose temporary files lie beside `file`.
std::vector<pid_t> writers_of_temporaries(const fs::path& file) {
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  std::vector<pid_t> writers;
  for (const std::string& name : names_in(file.parent_path()))
    if (name.starts_with(prefix)) writers.push_back(std::stoi(name.substr(prefix.size())));
  return writers;
}

TEST(KilledLauncher, LeavesEachFileWholeAndItsTemporariesGoWithTheNextWrite) {
  TempDir dir;
  const Store store = dir.store();
  const fs::path settings_file = store.data_dir / "launcher.json";
  const fs::path sessions_file = store.data_dir / "sessions.json";
  ASSERT_TRUE(set_session(store, kKeptSite, kKeptSession));
  // The kills land within the time of a few writes of both files, however fast this build and
  // this machine write.
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t k = 0; k < 3; ++k) write_generation(store, k);
  const auto three_writes = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment_us(0, three_writes.count());
  std::uint64_t settings_seen = 2;
  std::uint64_t sessions_seen = 2;
  int rounds_with_a_write = 0;
  int rounds_with_a_temporary = 0;
  for (int round = 0; round < 200; ++round) {
    // Each writer counts on from its own base, so that every text names the writer it came from.
    const std::uint64_t base = (round + 1) * 1'000'000ull;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(started[0]);
      if (::write(started[1], "w", 1) != 1) ::_exit(1);
      for (std::uint64_t k = base;; ++k) write_generation(store, k);
    }
    ::close(started[1]);
    char ignored;
    ASSERT_EQ(::read(started[0], &ignored, 1), 1);
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);

    const auto settings = settings_generation_of(read_text_file(settings_file));
    const auto sessions = sessions_generation_of(read_text_file(sessions_file));
    ASSERT_TRUE(settings) << "round " << round << ": launcher.json is not a whole written text";
    ASSERT_TRUE(sessions) << "round " << round << ": sessions.json is not a whole written text";
    EXPECT_GE(*settings, settings_seen) << "round " << round;
    EXPECT_GE(*sessions, sessions_seen) << "round " << round;
    settings_seen = *settings;
    sessions_seen = *sessions;
    // A write in this round swept the temporaries of the writers killed before it.
    for (const auto& [file, written] : {std::pair{settings_file, *settings >= base},
                                        std::pair{sessions_file, *sessions >= base}}) {
      const auto writers = writers_of_temporaries(file);
      if (written) {
        for (const pid_t left : writers)
          EXPECT_EQ(left, writer) << "round " << round << ": " << file.filename();
      }
      rounds_with_a_temporary += !writers.empty();
    }
    rounds_with_a_write += *settings >= base;
  }
  // No file was ever found unusable (and so kept aside by a write).
  for (const std::string& name : names_in(store.data_dir))
    EXPECT_EQ(name.find(".unusable-"), std::string::npos) << name;
  // The kills landed among the writes, not only before them.
  EXPECT_GT(rounds_with_a_write, 0);
  std::cout << rounds_with_a_write << " of 200 writers wrote before the kill; "
            << rounds_with_a_temporary << " kills left a temporary file\n";

  write_generation(store, 1);
  EXPECT_TRUE(writers_of_temporaries(settings_file).empty());
  EXPECT_TRUE(writers_of_temporaries(sessions_file).empty());
  EXPECT_EQ(load_sessions(store).at(kKeptSite), kKeptSession);
}

TEST(Settings, AReaderBesideAWriterOnlyEverReadsAWholeFile) {
  TempDir dir;
  const Store store = dir.store();
  const fs::path file = store.data_dir / "launcher.json";
  constexpr std::uint64_t kWrites = 8;
  // Every text a whole write can leave, so that each read is checked at once and the reader
  // reads as often as it can.
  std::vector<std::string> whole;
  for (std::uint64_t k = 0; k <= kWrites; ++k)
    whole.push_back(pretty(to_json(settings_generation(k, kManyProfiles))));
  ASSERT_TRUE(write_settings(store, settings_generation(0, kManyProfiles)));
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (std::uint64_t k = 1; k <= kWrites; ++k)
      EXPECT_TRUE(write_settings(store, settings_generation(k, kManyProfiles)));
    writing = false;
  });
  int reads = 0;
  std::vector<std::string> partial;
  std::set<std::uint64_t> seen;
  while (writing) {
    const std::string text = read_text_file(file);
    ++reads;
    // `selected`, the last member, names the generation: "g" and its number.
    const std::size_t mark = text.rfind("\"g");
    const std::uint64_t k = mark == std::string::npos
                                ? whole.size()
                                : std::strtoull(text.c_str() + mark + 2, nullptr, 10);
    if (k < whole.size() && text == whole[k])
      seen.insert(k);
    else
      partial.push_back(std::to_string(text.size()) + " bytes");
  }
  writer.join();
  EXPECT_TRUE(partial.empty()) << partial.size() << " of " << reads
                               << " reads found a partial file, the first of " << partial.front();
  // The reads went on while the file changed.
  EXPECT_GE(seen.size(), 2u);
}

// Two Plays at once in one window write account.token at the same moment, with no lock between
// them: the sweep of forgotten temporary files must never take a temporary file still being
// written by another thread of this process.
TEST(TokenFile, WritersOnManyThreadsAtOnceAllSucceedAndLeaveOneWholeText) {
  TempDir dir;
  const fs::path file = dir.path() / "account.token";
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // Each text a different length, so that a mix of two shows.
  const auto text_of = [](int writer) { return std::string(1000 + writer, 'a' + writer); };
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (auto written = platform::replace_file(file, text_of(t), platform::Readers::owner_only);
            !written)
          failures[t].push_back(written.error());
    });
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[t].empty()) << failures[t].size() << " writes of thread " << t
                                     << " failed, the first with " << failures[t].front();
  const std::string text = read_text_file(file);
  EXPECT_TRUE(
      std::ranges::any_of(std::views::iota(0, kThreads), [&](int t) { return text == text_of(t); }))
      << text.size() << " bytes";
  EXPECT_TRUE(writers_of_temporaries(file).empty());
}

// --- A full disk ---------------------------------------------------------------------------------

TEST(FullDisk, ASaveFailsWithTheFilesReasonAndKeepsTheOldFile) {
  struct Save {
    const char* file;
    std::function<std::expected<void, std::string>(const Store&)> old_content;
    std::function<std::expected<void, std::string>(const Store&)> new_content;
  };
  const Save saves[] = {
      {"launcher.json", [](const Store& s) { return write_settings(s, default_settings()); },
       [](const Store& s) { return write_settings(s, settings_generation(1, kManyProfiles)); }},
      {"sessions.json", [](const Store& s) { return set_session(s, kKeptSite, kKeptSession); },
       [](const Store& s) {
         return set_session(s, kChangingSite,
                            Signed{"t", 1, std::string(300'000, 'u'), "u@example.org"});
       }},
  };
  int mechanisms = 0;
  for (const DiskKind& disk : kDiskKinds)
    for (const Save& save : saves) {
      TempDir dir;
      const fs::path disk_folder = dir.path() / "disk";
      fs::create_directories(disk_folder);
      const Store store{disk_folder / "config", disk_folder / "local"};
      const fs::path file = store.data_dir / save.file;
      const auto reported =
          in_child([&] { return shrink_disk(disk.kind, disk_folder, 128 * 1024); },
                   [&] {
                     if (auto old = save.old_content(store); !old)
                       return report({old.error(), false, {}});
                     const std::string before = read_text_file(file);
                     auto saved = save.new_content(store);
                     return report({saved ? "saved" : saved.error(), read_text_file(file) == before,
                                    names_in(store.data_dir)});
                   });
      if (!reported) {
        std::cout << disk.label << ": not available here\n";
        continue;
      }
      ++mechanisms;
      const Outcome outcome = outcome_of(*reported);
      EXPECT_EQ(outcome.error, file.string() + ": " + reason(disk.error))
          << disk.label << ", " << save.file;
      EXPECT_TRUE(outcome.old_intact) << disk.label << ", " << save.file;
      EXPECT_EQ(outcome.files,
                (std::vector<std::string>{save.file, save.file + std::string(".lock")}))
          << disk.label << ", " << save.file;
    }
  EXPECT_GT(mechanisms, 0);
}

// --- A system that stops right after a write ----------------------------------------------------

// The files that each successful rename of the traced processes made, each with whether the file
// renamed was flushed to disk (fsync or fdatasync) before: strace's lines, with -f and -y.
std::vector<std::pair<std::string, bool>> renames_and_their_flushes(const std::string& trace) {
  static const std::regex flush(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\) = 0)re");
  static const std::regex rename(R"re(rename(?:at2?)?\(.*"([^"]*)",.*"([^"]*)".*\) = 0)re");
  std::set<std::string> flushed;
  std::vector<std::pair<std::string, bool>> renames;
  std::istringstream lines(trace);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, flush)) flushed.insert(match[1]);
    if (std::regex_search(line, match, rename))
      renames.emplace_back(fs::path(match[2].str()).filename().string(),
                           flushed.contains(match[1]));
  }
  return renames;
}

// A crash or a power cut right after a file was replaced must find the new text whole, never an
// empty or partial file: the new file is on disk before the rename makes it the file. Seen from
// outside, in the system calls of velmora-cli as it writes each of the three files.
TEST(SystemStop, EachReplacedFileIsFlushedBeforeItTakesTheOldOnesPlace) {
  TempDir dir;
  testing::DevsiteProcess site;
  ASSERT_TRUE(site.url().starts_with("http://127.0.0.1:")) << site.url();
  const fs::path trace = dir.path() / "trace.txt";
  // LeakSanitizer cannot work under ptrace: a sanitizer build leaves leaks to the other tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check = "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                    (asan && *asan ? ":" : "") + "detect_leaks=0";
  const std::vector<std::string> strace = {
      "strace",      "-f", "-qq",          "-y", "-E",
      no_leak_check, "-o", trace.string(), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"};
  const Settings settings{{{"own", "Own", site.url(), "127.0.0.1:5017", "/bin/true", false, false}},
                          "own"};
  const std::string web_url = R"({"webUrl":")" + site.url() + R"(")";
  const std::vector<std::string> calls[] = {
      {"save_settings", R"({"settings":)" + compact(to_json(settings)) + "}"},
      {"sign_up", "-"},
      {"play", R"({"profileId":"own"})"},
  };
  const std::string sign_up = web_url +
                              R"(,"username":"ann","email":"a@example.org","password":"p4ssword",)"
                              R"("confirm":"p4ssword"})";
  std::vector<std::pair<std::string, bool>> renames;
  for (const auto& words : calls) {
    const auto run = testing::run_cli(dir, words, "", sign_up, strace);
    ASSERT_EQ(run.status, 0) << words[0] << ": " << run.out << run.err;
    std::ranges::move(renames_and_their_flushes(read_text_file(trace)),
                      std::back_inserter(renames));
  }
  std::set<std::string> replaced;
  for (const auto& [file, flushed] : renames) {
    replaced.insert(file);
    EXPECT_TRUE(flushed) << file << " took the place of the old one before it was on disk";
  }
  EXPECT_EQ(replaced, (std::set<std::string>{"account.token", "launcher.json", "sessions.json"}));
}

// --- An unusable file that cannot be moved aside ------------------------------------------------

// A data folder whose path leaves room for each file, its lock and the temporary file that a
// write makes beside it, but not for the longer name under which an unusable file is kept: the
// move aside then fails wherever the tests run, as root too.
fs::path folder_without_room_for_the_kept_name(const fs::path& base) {
  // "launcher.json.unusable-" (and "sessions.json.unusable-") and ten digits of seconds; a
  // temporary file's name (".launcher.json.tmp-", a process id, "-", a count) stays shorter.
  constexpr std::size_t kKeptName = 33;
  const std::size_t length = PATH_MAX - 1 - kKeptName;
  std::string folder = base.string();
  while (length - folder.size() > 201) folder += "/" + std::string(200, 'd');
  folder += "/" + std::string(length - folder.size() - 1, 'd');
  return folder;
}

TEST(UnusableFile, ThatCannotBeMovedAsideRefusesTheWriteAndStaysAsItWas) {
  struct Write {
    const char* file;
    std::function<std::expected<void, std::string>(const Store&)> write;
  };
  const Write writes[] = {
      {"launcher.json", [](const Store& s) { return write_settings(s, default_settings()); }},
      {"sessions.json", [](const Store& s) { return set_session(s, kKeptSite, kKeptSession); }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.file);
    TempDir dir;
    const Store store{folder_without_room_for_the_kept_name(dir.path()), dir.path() / "local"};
    const fs::path file = store.data_dir / w.file;
    const std::string typed = R"({"profiles":[{"id":"mine", typed by hand)";
    fs::create_directories(store.data_dir);
    testing::write_text_file(file, typed);

    const auto written = w.write(store);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(file.string() + ": ")) << written.error();
    EXPECT_TRUE(written.error().ends_with(": " + reason(ENAMETOOLONG))) << written.error();
    EXPECT_EQ(read_text_file(file), typed);
    EXPECT_EQ(names_in(store.data_dir),
              (std::vector<std::string>{w.file, w.file + std::string(".lock")}));
  }
}

// --- A data folder that may not be written ------------------------------------------------------

TEST(ReadOnlyDataFolder, EveryWriteFailsWithTheFilesReasonAndNothingIsLost) {
  TempDir dir;
  Site site;
  const Store store = dir.store();
  ASSERT_TRUE(write_settings(
      store, {{{"own", "Own", site.url(), "127.0.0.1:5017", "/bin/true", false, false}}, "own"}));
  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "a@example.org", "p4ssword", "p4ssword"}));
  open_the_way(dir);
  give_to_the_ordinary_user(store.data_dir);
  fs::permissions(store.data_dir, fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const auto names_before = names_in(store.data_dir);
  const std::string settings_before = read_text_file(store.data_dir / "launcher.json");
  const std::string sessions_before = read_text_file(store.data_dir / "sessions.json");

  const std::string denied = ": " + reason(EACCES);
  const std::string settings_file = (store.data_dir / "launcher.json").string();
  const std::string sessions_file = (store.data_dir / "sessions.json").string();
  struct Case {
    const char* command;
    Json args;
    std::string rejection;
  };
  const Case cases[] = {
      {"save_settings",
       {{"settings", Json::parse(compact(to_json(Settings{default_settings().profiles, "x"})))}},
       settings_file + denied},
      {"sign_out", {{"webUrl", site.url()}}, sessions_file + denied},
      // The site renews the session, and the renewal cannot be stored.
      {"play", {{"profileId", "own"}}, sessions_file + denied},
  };
  for (const Case& c : cases) {
    const std::string answer = as_an_ordinary_user([&] {
      const Answer a = testing::call(store, c.command, c.args);
      return (a.ok ? "resolved " : "rejected ") + a.json;
    });
    EXPECT_EQ(answer, "rejected " + compact(OrderedJson(c.rejection))) << c.command;
  }
  EXPECT_EQ(names_in(store.data_dir), names_before);
  EXPECT_EQ(read_text_file(store.data_dir / "launcher.json"), settings_before);
  EXPECT_EQ(read_text_file(store.data_dir / "sessions.json"), sessions_before);
}

}  // namespace
}  // namespace velmora
