// Faults from outside, with real processes and files: a launcher killed while it writes, a reader
// beside a writer, a full disk, folders that may not be written, and a bucket that is slow, cuts
// a file short or sends more than it listed. Whatever happens, no file is lost or left half
// written, and the failure is reported in the documented words.
#include "platform.hpp"
#include "play.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "update.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

constexpr uid_t kNobody = 65534;

// --- Running a piece of the launcher in a process of its own ---------------------------------

// Runs `work` in a forked child once `prepare` has set the child up, and gives what `work`
// reported; none when `prepare` failed (what it needs is not available here).
std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                    const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (!prepare()) ::_exit(3);
    const std::string text = work();
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t wrote = ::write(report[1], text.data() + sent, text.size() - sent);
      if (wrote <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return text;
}

// Root may write anything: checks of permissions run as nobody when the test runs as root.
std::string as_an_ordinary_user(const std::function<std::string()>& work) {
  auto report = in_child(
      [] { return ::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0); }, work);
  return report.value_or("could not become an ordinary user");
}

// Hands the files below `top` to the user that as_an_ordinary_user runs as.
void give_to_the_ordinary_user(const fs::path& top) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

// Lets the ordinary user reach what lies below the test's folder.
void open_the_way(const TempDir& dir) {
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::string reason(int error) { return std::strerror(error); }

// The names of the entries of a folder, in order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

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

enum class SmallDisk { tmpfs, file_size_limit };

struct DiskKind {
  SmallDisk kind;
  const char* label;
  int error;  // what a write that does not fit fails with
};

const DiskKind kDiskKinds[] = {
    {SmallDisk::tmpfs, "a small tmpfs", ENOSPC},
    {SmallDisk::file_size_limit, "a file size limit", EFBIG},
};

// Lets this process write at most `bytes` below `folder`: a tmpfs of that size mounted there and
// seen by this process alone (where it may mount one: as root, say), or else a limit on the size
// of every file it writes, with SIGXFSZ ignored so that the write fails instead.
bool shrink_disk(SmallDisk kind, const fs::path& folder, std::size_t bytes) {
  if (kind == SmallDisk::file_size_limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  const std::string options = "size=" + std::to_string(bytes);
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// The outcome of one write on the small disk, as the child reports it.
struct Outcome {
  std::string error;
  bool old_intact = false;
  std::vector<std::string> files;  // in the written file's folder afterwards
};

std::string report(const Outcome& outcome) {
  return Json{
      {"error", outcome.error}, {"old_intact", outcome.old_intact}, {"files", outcome.files}}
      .dump();
}

Outcome outcome_of(const std::string& text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return {text, false, {}};
  return {(*json)["error"], (*json)["old_intact"], (*json)["files"]};
}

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

TEST(FullDisk, ADownloadFailsWithThePartFilesReasonAndKeepsTheOldFile) {
  TempDir dir;
  Site site;
  write_text_file(dir.path() / "published" / "velmora-client.exe", std::string(1 << 20, 'n'));
  ASSERT_TRUE(site.publish({.folder = dir.path() / "published"}));
  int mechanisms = 0;
  for (const DiskKind& disk : kDiskKinds) {
    const fs::path disk_folder = dir.path() / (std::string("disk-") + disk.label);
    fs::create_directories(disk_folder);
    const Store store{disk_folder / "config", disk_folder / "local"};
    const fs::path client = client_dir(store, site.url());
    const auto reported = in_child(
        [&] { return shrink_disk(disk.kind, disk_folder, 128 * 1024); },
        [&] {
          write_text_file(client / "velmora-client.exe", "the old program");
          RecordingEvents events;
          auto updated = update_site_client(
              store, events, site.url(),
              {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)});
          return report({updated ? "updated" : updated.error(),
                         read_text_file(client / "velmora-client.exe") == "the old program",
                         names_in(client)});
        });
    if (!reported) {
      std::cout << disk.label << ": not available here\n";
      continue;
    }
    ++mechanisms;
    const Outcome outcome = outcome_of(*reported);
    EXPECT_EQ(outcome.error, (client / "velmora-client.part").string() + ": " + reason(disk.error))
        << disk.label;
    EXPECT_TRUE(outcome.old_intact) << disk.label;
  }
  EXPECT_GT(mechanisms, 0);
}

// --- Folders that may not be written ------------------------------------------------------------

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

// A client whose files were brought up to date once, and then changed on the site.
class ClientFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    publish("old map");
    RecordingEvents events;
    ASSERT_EQ(update(events), kUpdated);
    publish("new map");
  }

  void publish(const std::string& map) {
    write_text_file(dir.path() / "published" / "velmora-client.exe", "the program");
    write_text_file(dir.path() / "published" / "data" / "one.map", map);
    ASSERT_TRUE(site.publish({.folder = dir.path() / "published"}));
  }

  std::expected<void, std::string> update(RecordingEvents& events) const {
    return update_site_client(
        store, events, site.url(),
        {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)});
  }

  std::string url_of(const std::string& rel_key) const {
    return site.bucket_url() + "/game/" + rel_key;
  }

  const std::expected<void, std::string> kUpdated;
  TempDir dir;
  Site site;
  Store store = dir.store();
  fs::path client = client_dir(store, site.url());
};

// An unlisted folder where a listed file goes is in the way, as after a version that had a folder
// there: it goes, as everything in it would go with the clean-up.
TEST_F(ClientFolder, AFolderWhereAFileShouldGoMakesWay) {
  fs::remove(client / "velmora-client.exe");
  write_text_file(client / "velmora-client.exe" / "notes.txt", "left there");
  RecordingEvents events;
  EXPECT_EQ(update(events), kUpdated);
  EXPECT_EQ(read_text_file(client / "velmora-client.exe"), "the program");
  EXPECT_EQ(read_text_file(client / "data" / "one.map"), "new map");
}

TEST_F(ClientFolder, AFileThatCannotBeReplacedStaysAsItWas) {
  open_the_way(dir);
  give_to_the_ordinary_user(store.local_dir);
  const fs::path data = client / "data";
  struct Case {
    const char* label;
    bool needs_root;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a folder that may not be written", false,
       [&] {
         fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       },
       (data / "one.part").string() + ": " + reason(EACCES)},
      // Anyone may add files to a sticky folder, but only a file's owner may replace it.
      {"a file of another user in a sticky folder", true,
       [&] {
         ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
         ASSERT_EQ(::chown((data / "one.map").c_str(), 0, 0), 0);
         fs::permissions(data, fs::perms::all | fs::perms::sticky_bit);
       },
       (data / "one.map").string() + ": " + reason(EPERM) + " (is the game still open?)"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "not root: skipped \"" << c.label << "\"\n";
      continue;
    }
    c.arrange();
    const std::string error = as_an_ordinary_user([&] {
      RecordingEvents events;
      const auto updated = update(events);
      return updated ? std::string("updated") : updated.error();
    });
    EXPECT_EQ(error, c.error) << c.label;
    EXPECT_EQ(read_text_file(data / "one.map"), "old map") << c.label;
    EXPECT_EQ(read_text_file(client / "velmora-client.exe"), "the program") << c.label;
  }
}

// A shared install: the client folder may not be written. A client that needs no change still
// plays; one that does fails at its first write, with that write's reason.
TEST_F(ClientFolder, AReadOnlyClientFolderServesWhatIsCurrent) {
  open_the_way(dir);
  give_to_the_ordinary_user(store.local_dir);
  fs::remove(client.parent_path() / (client.filename().string() + ".lock"));
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& folder : {client / "data", client, client.parent_path()})
    fs::permissions(folder, read_only);
  const auto update_as_an_ordinary_user = [&] {
    return as_an_ordinary_user([&] {
      RecordingEvents events;
      const auto updated = update(events);
      return updated ? std::string("updated") : updated.error();
    });
  };

  EXPECT_EQ(update_as_an_ordinary_user(),
            (client / "data" / "one.part").string() + ": " + reason(EACCES));
  publish("old map");
  EXPECT_EQ(update_as_an_ordinary_user(), "updated");
  EXPECT_EQ(read_text_file(client / "data" / "one.map"), "old map");
  EXPECT_FALSE(fs::exists(client.parent_path() / (client.filename().string() + ".lock")));
}

// --- A bucket that misbehaves while sending a file --------------------------------------------

// While it lives, no file this process writes grows past `bytes`: a test of a bound on what a
// download writes must not fill the disk when that bound is broken, but fail at once.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{std::min(bytes, before_.rlim_max), before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(ClientFolder, ASiteThatIsSlowCutsOffOrSendsTooMuchNeverCostsTheOldFile) {
  const std::string object = "/bucket/game/data/one.map";
  enum class Ends {
    updated,
    with_this_error,           // {url}: the error, word for word
    with_the_clients_error,    // {url}: the HTTP client's description
    with_the_listings_reason,  // the HTTP client's description alone
  };
  struct Case {
    const char* label;
    std::function<void(Site&)> fault;
    Ends ends;
    std::string error;  // after "{url}"
    bool part_left;
  };
  const Case cases[] = {
      {"slow but steady",
       [&](Site& s) { s.trickle(object, "new map", 1, std::chrono::milliseconds(200)); },
       Ends::updated, "", false},
      // Below the least rate for a whole stall period: a download that would hold the client
      // folder's lock for as long as the site pleases.
      {"slower than the least rate",
       [&](Site& s) { s.trickle(object, "new map", 1, std::chrono::milliseconds(800)); },
       Ends::with_the_clients_error, "", true},
      {"silent past the stall limit", [&](Site& s) { s.hold(object); },
       Ends::with_the_clients_error, "", false},
      {"cut off midway", [&](Site& s) { s.cut_object("game/data/one.map", 3); },
       Ends::with_the_clients_error, "", true},
      {"more bytes than the object has",
       [&](Site& s) { s.answer(object, 200, "new map, and more", "application/octet-stream"); },
       Ends::with_this_error, " came damaged: try again.", false},
      // Bounded: a body far past its listed size is taken as damaged without waiting for its end.
      {"a body without end", [&](Site& s) { s.endless(object); }, Ends::with_this_error,
       " came damaged: try again.", false},
      {"a listing cut off", [&](Site& s) { s.cut("/bucket", 200); }, Ends::with_the_listings_reason,
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir fresh;
    Site faulty;
    const Store local = fresh.store();
    const fs::path folder = client_dir(local, faulty.url());
    write_text_file(folder / "velmora-client.exe", "the program");
    write_text_file(folder / "data" / "one.map", "old map");
    ASSERT_TRUE(faulty.publish({.folder = dir.path() / "published"}));
    c.fault(faulty);
    RecordingEvents events;
    // The stall period and the least rate shortened, as a download of a few bytes can show them.
    const FileSizeLimit disk(256 << 20);
    const auto updated = update_site_client(
        local, events, faulty.url(),
        {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1), .min_rate = 2});
    faulty.release();
    const std::string url = faulty.bucket_url() + "/game/data/one.map";
    switch (c.ends) {
      case Ends::updated:
        EXPECT_EQ(updated, kUpdated);
        EXPECT_EQ(read_text_file(folder / "data" / "one.map"), "new map");
        break;
      case Ends::with_this_error:
        EXPECT_EQ(updated, std::unexpected(url + c.error));
        break;
      case Ends::with_the_clients_error:
        ASSERT_FALSE(updated);
        EXPECT_TRUE(updated.error().starts_with(url + ": ")) << updated.error();
        EXPECT_FALSE(updated.error().contains("came damaged")) << updated.error();
        break;
      case Ends::with_the_listings_reason:
        ASSERT_FALSE(updated);
        EXPECT_FALSE(updated.error().empty());
        EXPECT_FALSE(updated.error().starts_with(faulty.bucket_url())) << updated.error();
        break;
    }
    if (c.ends != Ends::updated) {
      EXPECT_EQ(read_text_file(folder / "data" / "one.map"), "old map");
    }
    EXPECT_EQ(fs::exists(folder / "data" / "one.part"), c.part_left);
  }
}

}  // namespace
}  // namespace velmora
