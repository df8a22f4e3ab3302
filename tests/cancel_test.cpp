// Cancel: the player stops a running start through the command layer, as the page does. Wherever
// the update waits, it ends there; the Cancel answers once nothing of the start runs any more; the
// start fails with the cancel's text and never starts the game; part files stay, and the next play
// goes on from them.
#include "client_files.hpp"
#include "commands.hpp"
#include "platform.hpp"
#include "play.hpp"
#include "session.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::progress_of;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// Far past the update's looks at its stop (about a second at most), and short of the 30 s in which
// a held request would stall on its own; a lock held by another never lets go by itself. An answer
// within it came from the cancel.
constexpr auto kAnswerBound = 20s;

const std::string kBig = [] {
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 5);
  return bytes;
}();

// The answer as the test compares it: the JSON text, after "rejected " for a rejection.
std::string within_bound(std::future<std::string>& answer) {
  if (answer.wait_for(kAnswerBound) != std::future_status::ready)
    return "no answer within the bound";
  return answer.get();
}

std::string text_of(const Answer& answer) { return (answer.ok ? "" : "rejected ") + answer.json; }

constexpr const char* kNull = "null";
constexpr const char* kCancelled = R"(rejected "The update was cancelled.")";

// A signed-in player with one profile on a site that publishes the stand-in game and a big file,
// and the commands as the page calls them.
class Player {
 public:
  Player() {
    fs::create_directories(published());
    fs::copy_file(VELMORA_STANDIN, published() / "velmora-client.exe");
    write_text_file(published() / "big.pak", kBig);
    EXPECT_TRUE(site.publish({.folder = published()}));
    save_profile(site.url());
    EXPECT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  }

  // The profile "p" on `web_url`, and "q" on the site too when asked for.
  void save_profile(const std::string& web_url, bool and_q = false) const {
    const auto on = [](const char* id, const std::string& url) {
      return Profile{.id = id,
                     .name = id,
                     .web_url = url,
                     .address = "127.0.0.1:5017",
                     .own_exe = "",
                     .log = false,
                     .connect = false};
    };
    Settings settings{{on("p", web_url)}, "p"};
    if (and_q) settings.profiles.push_back(on("q", site.url()));
    EXPECT_TRUE(write_settings(store, settings));
  }

  std::future<std::string> command(std::string_view name, const char* profile_id = "p") {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    dispatch(name, Json{{"profileId", profile_id}}, store, events, runtime,
             Responder([answered](Answer a) { answered->set_value(text_of(a)); }));
    return answer;
  }

  // Play as the command layer starts it, with a seam into its update.
  std::future<std::string> play_with(UpdateSeam seam) {
    return std::async(std::launch::async, [this, seam = std::move(seam)] {
      const auto played = play(store, *events, "p", {.starts = &runtime.starts, .seam = seam});
      return played ? std::string(kNull) : "rejected " + compact(OrderedJson(played.error().text));
    });
  }

  // Waits until big.pak's part file holds at least `bytes`.
  bool big_file_reached(std::uint64_t bytes) const {
    for (int i = 0; i < 2000; ++i) {
      std::error_code missing;
      const std::uintmax_t size = fs::file_size(client() / "big.part", missing);
      if (!missing && size >= bytes) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the site has been asked for `path`, `times` times in all.
  bool asked_for(const std::string& path, std::ptrdiff_t times = 1) const {
    for (int i = 0; i < 2000; ++i) {
      if (std::ranges::count_if(site.received(), [&](const auto& r) { return r.path == path; }) >=
          times)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool heard_ready() const {
    return std::ranges::any_of(progress_of(*events),
                               [](const Progress& step) { return step.stage == "ready"; });
  }

  // Whether the game was started: play writes the token file just before it starts the game,
  // which then reports beside itself.
  bool game_started() const {
    return fs::exists(store.data_dir / "account.token") ||
           fs::exists(client() / "standin-run.json");
  }

  fs::path published() const { return dir.path() / "bucket"; }
  fs::path client() const { return client_dir(store, site.url()); }

  TempDir dir;
  Site site;
  Store store = dir.store();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Another launcher's update of the same client folder, which holds its lock.
  std::optional<platform::FileLock> other_launcher;
  Runtime runtime;
};

// The files below `folder` that this process holds open.
std::vector<fs::path> open_files_below(const fs::path& folder) {
  std::vector<fs::path> open;
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ignored)) {
    const fs::path target = fs::read_symlink(fd.path(), ignored);
    if (target.string().starts_with(folder.string() + "/")) open.push_back(target);
  }
  return open;
}

// Holds the update at one point of a seam, each time it comes there, until its stop is asked for,
// and then a while longer, so that a Cancel that answered before the update ended would be seen
// to.
class Hold {
 public:
  explicit Hold(UpdatePoint point) : point_(point) {}

  UpdateSeam seam() {
    return [this](UpdatePoint point, const std::stop_token& stop) {
      if (point != point_) return;
      if (!held_.exchange(true)) reached_.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);
      left_ = true;
    };
  }
  bool reached() {
    return reached_.get_future().wait_for(kAnswerBound) == std::future_status::ready;
  }
  bool left() const { return left_; }

 private:
  UpdatePoint point_;
  std::atomic<bool> held_ = false;
  std::promise<void> reached_;
  std::atomic<bool> left_ = false;
};

struct Where {
  const char* label;
  // Sets the wait up, starts the play and waits until it is there.
  std::function<std::future<std::string>(Player&, Hold&)> reach;
  std::optional<UpdatePoint> held_at = std::nullopt;  // where the seam holds it, if it does
  bool ready_came = false;                            // "ready" was sent before the point
  bool big_part_kept = false;  // big.pak came in whole, and its part file stays
};

std::future<std::string> play_held_by_site(Player& player, const std::string& path) {
  player.site.hold(path);
  auto play = player.play_with({});
  EXPECT_TRUE(player.asked_for(path));
  return play;
}

std::future<std::string> play_held_by_seam(Player& player, Hold& hold) {
  auto play = player.play_with(hold.seam());
  EXPECT_TRUE(hold.reached());
  return play;
}

const Where kWheres[] = {
    {"waiting for another process's lock on the client folder",
     [](Player& player, Hold&) {
       fs::create_directories(player.client().parent_path());
       auto other = platform::FileLock::take(player.client().parent_path() /
                                             (player.client().filename().string() + ".lock"));
       EXPECT_TRUE(other) << other.error();
       if (other) player.other_launcher.emplace(std::move(*other));
       auto play = player.play_with({});
       EXPECT_TRUE(player.asked_for("/bucket"));
       std::this_thread::sleep_for(200ms);  // the listing's answer is in: the lock is waited on
       return play;
     }},
    {"a held client-source answer",
     [](Player& player, Hold&) { return play_held_by_site(player, "/api/client"); }},
    {"a held listing", [](Player& player, Hold&) { return play_held_by_site(player, "/bucket"); }},
    {"a held head of a download",
     [](Player& player, Hold&) { return play_held_by_site(player, "/bucket/game/big.pak"); }},
    {"hashing a large file",
     [](Player& player, Hold& hold) {
       write_text_file(player.client() / "big.pak", std::string(kBig.size(), 'x'));
       return play_held_by_seam(player, hold);
     },
     UpdatePoint::hashing},
    {"after a verification, before the move",
     [](Player& player, Hold& hold) {
       // The program current already, so that big.pak is the one download.
       fs::create_directories(player.client());
       fs::copy_file(player.published() / "velmora-client.exe",
                     player.client() / "velmora-client.exe");
       return play_held_by_seam(player, hold);
     },
     UpdatePoint::verified, false, true},
    {"during the clean-up of many files",
     [](Player& player, Hold& hold) {
       for (int i = 0; i < 3000; ++i)
         write_text_file(player.client() / "old" / (std::to_string(i) + ".dat"), "old");
       return play_held_by_seam(player, hold);
     },
     UpdatePoint::cleaning},
    {"between the last verification and \"ready\"", play_held_by_seam, UpdatePoint::before_ready},
    {"after \"ready\", before the game starts", play_held_by_seam, UpdatePoint::before_game, true},
};

void PrintTo(const Where& where, std::ostream* out) { *out << where.label; }

class CancelWhere : public ::testing::TestWithParam<Where> {};

TEST_P(CancelWhere, EndsTheWaitAnswersOnceTheUpdateHasEndedAndNoGameStarts) {
  const Where& where = GetParam();
  Player player;
  Hold hold(where.held_at.value_or(UpdatePoint::hashing));
  auto play = where.reach(player, hold);

  auto cancel = player.command("cancel_update");
  EXPECT_EQ(within_bound(cancel), kNull);
  // Answered once the start has ended: nothing of it holds a file of the client open, and the
  // update has gone past the point it was held at.
  EXPECT_EQ(open_files_below(player.client()), std::vector<fs::path>{});
  if (where.held_at) {
    EXPECT_TRUE(hold.left());
  }
  EXPECT_EQ(within_bound(play), kCancelled);
  player.site.release();

  EXPECT_EQ(player.heard_ready(), where.ready_came);
  std::this_thread::sleep_for(300ms);  // time enough for a game that was started to report
  EXPECT_FALSE(player.game_started());
  if (where.big_part_kept) {
    EXPECT_TRUE(read_text_file(player.client() / "big.part") == kBig);
    EXPECT_TRUE(fs::exists(resume_record(player.client() / "big.part")));
    EXPECT_FALSE(fs::exists(player.client() / "big.pak"));
  }
  if (where.held_at == UpdatePoint::cleaning) {
    EXPECT_TRUE(fs::exists(player.client() / "old" / "0.dat"));
  }
}

INSTANTIATE_TEST_SUITE_P(CancelUpdate, CancelWhere, ::testing::ValuesIn(kWheres),
                         [](const auto& info) { return testing::test_name(info.param.label); });

TEST(CancelUpdate, StopsAPlayMidFileKeepsThePartFileAndTheNextPlayGoesOnFromIt) {
  Player player;
  player.site.set_rate(2'000'000);
  auto play = player.command("play");
  ASSERT_TRUE(player.big_file_reached(1 << 20));

  auto cancel = player.command("cancel_update");
  EXPECT_EQ(within_bound(cancel), kNull);
  EXPECT_EQ(open_files_below(player.client()), std::vector<fs::path>{});
  EXPECT_EQ(within_bound(play), kCancelled);
  // Stopped when the cancel answered: nothing more is heard or written.
  const std::size_t heard = player.events->events().size();
  const fs::path part = player.client() / "big.part";
  const std::uint64_t kept = fs::file_size(part);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(player.events->events().size(), heard);
  EXPECT_EQ(fs::file_size(part), kept);
  EXPECT_GE(kept, 1u << 20);
  EXPECT_LT(kept, kBig.size());
  EXPECT_TRUE(fs::exists(resume_record(part)));
  EXPECT_FALSE(fs::exists(player.client() / "big.pak"));

  player.site.set_rate(0);
  auto again = player.command("play");
  EXPECT_EQ(within_bound(again), kNull);
  EXPECT_TRUE(read_text_file(player.client() / "big.pak") == kBig);
  EXPECT_FALSE(fs::exists(part));
  bool resumed = false;
  for (const auto& request : player.site.received())
    resumed = resumed || (request.path == "/bucket/game/big.pak" &&
                          request.range == "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(resumed);
}

// A Cancel reaches the start that runs for the profile, whatever was saved since: the form stays
// editable during a download, and the profile may even be deleted.
TEST(CancelUpdate, ReachesTheRunningStartWhateverWasSavedSince) {
  const std::function<void(Player&)> changes[] = {
      [](Player& player) { player.save_profile("http://127.0.0.1:1"); },
      [](Player& player) {
        const Profile other{.id = "q",
                            .name = "Q",
                            .web_url = player.site.url(),
                            .address = "a",
                            .own_exe = "",
                            .log = false,
                            .connect = false};
        EXPECT_TRUE(write_settings(player.store, {{other}, other.id}));
      },
  };
  for (const auto& change : changes) {
    Player player;
    player.site.set_rate(2'000'000);
    auto play = player.command("play");
    ASSERT_TRUE(player.big_file_reached(1 << 20));
    change(player);

    auto cancel = player.command("cancel_update");
    EXPECT_EQ(within_bound(cancel), kNull);
    EXPECT_EQ(within_bound(play), kCancelled);
    EXPECT_FALSE(player.game_started());
    EXPECT_FALSE(fs::exists(player.client() / "big.pak"));
  }
}

// Two profiles of one site share its client folder: the second start waits for the first's lock,
// and a Cancel of either ends both rather than leave the other to run on unasked.
TEST(CancelUpdate, EndsTheStartsThatShareTheClientFolder) {
  Player player;
  player.save_profile(player.site.url(), /*and_q=*/true);
  player.site.hold("/bucket/game/big.pak");
  auto first = player.command("play", "q");
  ASSERT_TRUE(player.asked_for("/bucket/game/big.pak"));
  auto second = player.command("play", "p");
  // Its own listing, not the first's other files: the second start is known to a Cancel.
  ASSERT_TRUE(player.asked_for("/bucket", 2));

  auto cancel = player.command("cancel_update", "p");
  EXPECT_EQ(within_bound(cancel), kNull);
  EXPECT_EQ(within_bound(second), kCancelled);
  EXPECT_EQ(within_bound(first), kCancelled);
  EXPECT_FALSE(player.game_started());
}

TEST(CancelUpdate, WithNothingRunningAnswersAtOnceAndTouchesNothing) {
  Player player;
  auto cancel = player.command("cancel_update");
  EXPECT_EQ(within_bound(cancel), kNull);
  EXPECT_TRUE(player.events->events().empty());
  EXPECT_FALSE(fs::exists(player.store.local_dir));

  // A cancel stops the starts that run when it comes, not the next one.
  auto play = player.command("play");
  EXPECT_EQ(within_bound(play), kNull);
  EXPECT_TRUE(read_text_file(player.client() / "big.pak") == kBig);
}

}  // namespace
}  // namespace velmora
