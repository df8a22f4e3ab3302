// A bucket that misbehaves while it sends a file: slow, silent, cut off, or sending more than it
// listed. The update never costs the old file, and reports the fault in the documented words.
#include "fault_support.hpp"
#include "test_support.hpp"
#include "transfer.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ClientFolder;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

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
  const std::string key = "game/data/one.map";
  struct Case {
    const char* label;
    std::function<void(Site&)> fault;
    Ends ends;
    std::string error;  // after "{url}"
    bool part_left;
    int asked;  // times the site is asked for the file: a failure that may pass is tried again
    std::chrono::seconds waited = std::chrono::seconds(0);  // at least, between the tries
  };
  const Case cases[] = {
      {"slow but steady",
       [&](Site& s) { s.trickle(object, "new map", 1, std::chrono::milliseconds(200)); },
       Ends::updated, "", false, 1},
      // Below the least rate for a whole stall period: a download that would hold the client
      // folder's lock for as long as the site pleases.
      {"slower than the least rate",
       [&](Site& s) { s.trickle(object, "new map", 1, std::chrono::milliseconds(800)); },
       Ends::with_the_clients_error, "", true, kFetchTries},
      {"silent past the stall limit", [&](Site& s) { s.hold(object); },
       Ends::with_the_clients_error, "", false, kFetchTries},
      {"cut off midway", [&](Site& s) { s.cut_object(key, 3); }, Ends::with_the_clients_error, "",
       true, kFetchTries},
      {"cut off midway twice, then whole", [&](Site& s) { s.cut_object(key, 3, 2); }, Ends::updated,
       "", false, 3},
      {"busy once (503)", [&](Site& s) { s.fail_object(key, 503, 1); }, Ends::updated, "", false,
       2},
      {"too many requests twice (429)", [&](Site& s) { s.fail_object(key, 429, 2); }, Ends::updated,
       "", false, 3},
      {"busy, and saying when to come back",
       [&](Site& s) { s.fail_object(key, 503, 1, /*retry_after=*/2); }, Ends::updated, "", false, 2,
       std::chrono::seconds(2)},
      {"failing at every try (500)", [&](Site& s) { s.fail_object(key, 500, 9); },
       Ends::with_this_error, ": The requested URL returned error: 500", false, kFetchTries},
      // A refusal will not pass: asked once.
      {"forbidden (403)", [&](Site& s) { s.fail_object(key, 403, 9); }, Ends::with_this_error,
       ": The requested URL returned error: 403", false, 1},
      {"gone (404)", [&](Site& s) { s.fail_object(key, 404, 9); }, Ends::with_this_error,
       ": The requested URL returned error: 404", false, 1},
      {"more bytes than the object has",
       [&](Site& s) { s.answer(object, 200, "new map, and more", "application/octet-stream"); },
       Ends::with_this_error, " came damaged: try again.", false, 1},
      // Bounded: a body far past its listed size is taken as damaged without waiting for its end.
      {"a body without end", [&](Site& s) { s.endless(object); }, Ends::with_this_error,
       " came damaged: try again.", false, 1},
      {"a listing cut off", [&](Site& s) { s.cut("/bucket", 200); }, Ends::with_the_listings_reason,
       "", false, 0},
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
    const auto began = std::chrono::steady_clock::now();
    const auto updated = testing::as_text(update_site_client(
        local, events, faulty.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1)},
         .least_rate = 2,
         .retry_wait = std::chrono::milliseconds(10)}));
    const auto took = std::chrono::steady_clock::now() - began;
    faulty.release();
    EXPECT_EQ(std::ranges::count(faulty.received(), object, &devsite::Received::path), c.asked);
    EXPECT_GE(took, c.waited);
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
