// Cancel: the player stops a running update through the command layer, as the page does. The
// update ends wherever it waits, its play fails with the cancel's text, the part files stay, and
// the next play goes on from them.
#include "commands.hpp"
#include "client_files.hpp"
#include "transfer.hpp"
#include "play.hpp"
#include "session.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// Far past the curl's once-a-second look at a stop, and short of the 30 s in which a held request
// would stall on its own: an answer within it came from the cancel.
constexpr auto kAnswerBound = 20s;

const std::string kBig = [] {
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 5);
  return bytes;
}();

// A signed-in player with one profile on a site that publishes the stand-in game and a big file,
// and the commands as the page calls them.
class Player {
 public:
  Player() {
    fs::create_directories(published());
    fs::copy_file(VELMORA_STANDIN, published() / "velmora-client.exe");
    write_text_file(published() / "big.pak", kBig);
    EXPECT_TRUE(site.publish({.folder = published()}));
    const Profile profile{.id = "p",
                          .name = "P",
                          .web_url = site.url(),
                          .address = "127.0.0.1:5017",
                          .own_exe = "",
                          .log = false,
                          .connect = false};
    EXPECT_TRUE(write_settings(store, {{profile}, profile.id}));
    EXPECT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  }

  std::future<Answer> start(std::string_view command) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    dispatch(command, Json{{"profileId", "p"}}, store, events, runtime,
             Responder([answered](Answer a) { answered->set_value(std::move(a)); }));
    return answer;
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

  // Waits until the site has been asked for `path`.
  bool asked_for(const std::string& path) const {
    for (int i = 0; i < 2000; ++i) {
      if (std::ranges::any_of(site.received(), [&](const auto& r) { return r.path == path; }))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path published() const { return dir.path() / "bucket"; }
  fs::path client() const { return client_dir(store, site.url()); }

  TempDir dir;
  Site site;
  Store store = dir.store();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  Runtime runtime;
};

constexpr const char* kNull = "null";
constexpr const char* kCancelled = R"(rejected "The update was cancelled.")";

// The answer as the test compares it: the JSON text, after "rejected " for a rejection.
std::string within_bound(std::future<Answer>& answer) {
  if (answer.wait_for(kAnswerBound) != std::future_status::ready)
    return "no answer within the bound";
  const Answer got = answer.get();
  return (got.ok ? "" : "rejected ") + got.json;
}

TEST(CancelUpdate, StopsAPlayMidFileKeepsThePartFileAndTheNextPlayGoesOnFromIt) {
  Player player;
  player.site.set_rate(2'000'000);
  auto play = player.start("play");
  ASSERT_TRUE(player.big_file_reached(1 << 20));

  auto cancel = player.start("cancel_update");
  EXPECT_EQ(within_bound(cancel), kNull);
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
  auto again = player.start("play");
  EXPECT_EQ(within_bound(again), kNull);
  EXPECT_EQ(read_text_file(player.client() / "big.pak"), kBig);
  EXPECT_FALSE(fs::exists(part));
  bool resumed = false;
  for (const auto& request : player.site.received())
    resumed = resumed || (request.path == "/bucket/game/big.pak" &&
                          request.range == "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(resumed);
}

// Wherever the update waits for the site, a Cancel ends it there, long before the site would
// have stalled; nothing is downloaded after it.
TEST(CancelUpdate, EndsTheUpdateWhereverItWaits) {
  for (const char* held : {"/api/client", "/bucket", "/bucket/game/big.pak"}) {
    SCOPED_TRACE(held);
    Player player;
    player.site.hold(held);
    auto play = player.start("play");
    ASSERT_TRUE(player.asked_for(held));

    auto cancel = player.start("cancel_update");
    EXPECT_EQ(within_bound(cancel), kNull);
    EXPECT_EQ(within_bound(play), kCancelled);
    player.site.release();
    EXPECT_FALSE(fs::exists(player.client() / "big.pak"));
  }
}

TEST(CancelUpdate, WithNothingRunningAnswersAtOnceAndTouchesNothing) {
  Player player;
  auto cancel = player.start("cancel_update");
  EXPECT_EQ(within_bound(cancel), kNull);
  EXPECT_TRUE(player.events->events().empty());
  EXPECT_FALSE(fs::exists(player.store.local_dir));

  // A cancel stops the updates that run when it comes, not the next one.
  auto play = player.start("play");
  EXPECT_EQ(within_bound(play), kNull);
  EXPECT_EQ(read_text_file(player.client() / "big.pak"), kBig);
}

}  // namespace
}  // namespace velmora
