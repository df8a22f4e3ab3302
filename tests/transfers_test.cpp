// Several downloads at once, and downloads resumed where an earlier update was cut off: against
// the local bucket over loopback, on real folders.
#include "bucket.hpp"
#include "cli_support.hpp"
#include "client_files.hpp"
#include "platform.hpp"
#include "play.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "transfer.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::as_text;
using testing::client_files;
using testing::DevsiteProcess;
using testing::expect_steady_progress;
using testing::progress_of;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

using Result = std::expected<void, std::string>;

const http::Limits kPatient{.connect = 5s, .stall = 5s};
// Tries of a file follow each other quickly here; their number and order are what count.
constexpr auto kQuickRetries = 10ms;

// A site that publishes a client, and the client folder it gives.
struct Client {
  void publish(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) write_text_file(published() / path, content);
    ASSERT_TRUE(site.publish({.folder = published()}));
  }

  Result update(RecordingEvents& events, std::size_t transfers = 0) const {
    return as_text(update_site_client(
        store, events, site.url(),
        {.limits = kPatient, .transfers = transfers, .retry_wait = kQuickRetries}));
  }

  std::string object_url(const std::string& path) const {
    return site.bucket_url() + "/" + percent_encode("game/" + path);
  }

  fs::path published() const { return dir.path() / "bucket"; }

  TempDir dir;
  Site site;
  Store store = dir.store();
  fs::path client = client_dir(store, site.url());
};

// The files each "downloading" step names, each once, in the order they first appear.
std::vector<std::string> files_named(const std::vector<Progress>& steps) {
  std::vector<std::string> named;
  for (const Progress& step : steps)
    if (step.stage == "downloading" && std::ranges::find(named, step.file) == named.end())
      named.push_back(step.file);
  return named;
}

// --- Several at once ----------------------------------------------------------------------------

TEST(Transfers, SeveralFilesAtOnceEachOverAConnectionOfItsOwn) {
  Client c;
  auto& site = c.site;
  std::map<std::string, std::string> files = {{"velmora-client.exe", "the program"}};
  for (int i = 0; i < 24; ++i)
    files.emplace("data/" + std::to_string(i) + ".pak", std::string(20'000 + i, 'a' + i % 26));
  c.publish(files);
  // Every answer a round trip late, as a distant bucket's: transfers that overlap show.
  site.set_latency(20ms);
  std::uint64_t total = 0;
  std::vector<std::string> in_listing_order;
  for (const auto& [path, content] : files) {
    total += content.size();
    in_listing_order.push_back(path);
  }

  for (const std::size_t transfers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE("transfers " + std::to_string(transfers));
    TempDir fresh;
    const Store at = fresh.store();
    const std::size_t requests_before = site.received().size();
    RecordingEvents events;
    ASSERT_EQ(as_text(update_site_client(at, events, site.url(),
                                         {.limits = kPatient, .transfers = transfers})),
              Result());

    EXPECT_EQ(client_files(client_dir(at, site.url())), files);
    const auto steps = progress_of(events);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front(), (Progress{"checking", "", 0, 0}));
    EXPECT_EQ(steps.back(), (Progress{"ready", "", total, total}));
    EXPECT_EQ(steps[steps.size() - 2].done, total);
    expect_steady_progress(steps);
    // Each file is named by the steps that carry its bytes; one transfer keeps the listing's order.
    auto named = files_named(steps);
    if (transfers > 1) std::ranges::sort(named);
    EXPECT_EQ(named, in_listing_order);

    std::set<int> connections;
    const auto received = site.received();
    for (std::size_t i = requests_before; i < received.size(); ++i)
      if (received[i].path.starts_with("/bucket/")) connections.insert(received[i].remote_port);
    EXPECT_LE(connections.size(), transfers);
    if (transfers == 1) {
      EXPECT_EQ(site.most_objects_at_once(), 1u);
    } else {
      EXPECT_GT(site.most_objects_at_once(), 1u);
      EXPECT_LE(site.most_objects_at_once(), transfers);
    }
  }
}

TEST(Transfers, TheFirstFailureIsTheAnswerAndTheOtherTransfersStop) {
  Client c;
  const std::string big(8 << 20, 'b');
  c.publish({{"bad.pak", "listed under another digest"},
             {"big1.pak", big},
             {"big2.pak", big},
             {"velmora-client.exe", "the program"}});
  c.site.list_etag("game/bad.pak", sha256_hex("something else"));
  // The big files come slowly enough that they are still on their way when bad.pak fails.
  for (const char* path : {"/bucket/game/big1.pak", "/bucket/game/big2.pak"})
    c.site.trickle(path, big, 64 << 10, 100ms);

  RecordingEvents events;
  EXPECT_EQ(c.update(events, 3),
            Result(std::unexpected(c.object_url("bad.pak") + " came damaged: try again.")));

  // Neither big file was finished or moved into place, the program never started, and the clean-up
  // did not run.
  for (const char* name : {"big1", "big2"}) {
    EXPECT_FALSE(fs::exists(c.client / (std::string(name) + ".pak"))) << name;
    std::error_code not_begun;  // stopped before its answer came, so with no part file yet
    const auto kept = fs::file_size(c.client / (std::string(name) + ".part"), not_begun);
    if (!not_begun) {
      EXPECT_LT(kept, big.size()) << name;
    }
  }
  EXPECT_FALSE(fs::exists(c.client / "bad.part"));
  EXPECT_FALSE(fs::exists(c.client / "velmora-client.exe"));
  // Nor was the site asked for it: no transfer takes another file once one has failed.
  EXPECT_FALSE(std::ranges::any_of(c.site.received(), [](const devsite::Received& request) {
    return request.path == "/bucket/game/velmora-client.exe";
  }));
  const auto steps = progress_of(events);
  const auto named = files_named(steps);
  EXPECT_EQ(std::ranges::count(named, "velmora-client.exe"), 0);
  EXPECT_NE(steps.back().stage, "ready");
}

// --- A slow link ---------------------------------------------------------------------------------

// The stall rule shortened to two seconds, as a test can wait; the least rate is the launcher's.
const http::Limits kTwoSecondStall{.connect = 5s, .stall = 2s};

std::string stalled_text(std::chrono::seconds period) {
  return ": the transfer stalled: less than " + std::to_string(kLeastDownloadRate) +
         " bytes a second for " + std::to_string(period.count()) + " s";
}

// The object paths that the site was asked for, in order.
// 16 kbit/s carries the least rate, but an eighth of it does not: the link is judged as a whole.
TEST(Transfers, TheDefaultPoolSharesASlowLinkThatCarriesTheLeastRate) {
  Client c;
  std::map<std::string, std::string> files = {{"velmora-client.exe", "the program"}};
  for (int i = 0; i < 7; ++i) files.emplace(std::to_string(i) + ".pak", std::string(1500, 'a' + i));
  c.publish(files);
  c.site.set_rate(2000);

  RecordingEvents events;
  EXPECT_EQ(as_text(update_site_client(c.store, events, c.site.url(), {.limits = kTwoSecondStall})),
            Result());
  EXPECT_EQ(client_files(c.client), files);
  EXPECT_GT(c.site.most_objects_at_once(), 4u);
  // None gave way: the pool as a whole never starved.
  EXPECT_EQ(client_files_asked(c.site).size(), files.size());
}

// Below the least rate, transfers give way one half at a time until one is left, and only that
// one is found stalled (and tried again) before the update ends.
TEST(Transfers, OnALinkBelowTheLeastRateThePoolShrinksToOneBeforeTheUpdateEnds) {
  Client c;
  // Too large for one transfer to finish on this link before the stall rule ends it.
  c.publish({{"a.pak", std::string(20'000, 'a')},
             {"b.pak", std::string(20'000, 'b')},
             {"c.pak", std::string(20'000, 'c')},
             {"d.pak", std::string(20'000, 'd')},
             {"velmora-client.exe", "the program"}});
  c.site.set_rate(900);

  RecordingEvents events;
  const auto updated = as_text(update_site_client(c.store, events, c.site.url(),
                                                  {.limits = kTwoSecondStall, .transfers = 4}));
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().ends_with(stalled_text(2s))) << updated.error();

  const auto asked = client_files_asked(c.site);
  ASSERT_GT(asked.size(), 4u);
  const std::string last = asked.back();
  EXPECT_TRUE(updated.error().starts_with(c.site.url() + last)) << updated.error();
  // After the first four, the requests are the last transfer's tries of its one file.
  EXPECT_EQ(std::ranges::count(asked.begin() + 4, asked.end(), last),
            static_cast<std::ptrdiff_t>(asked.size() - 4));
  EXPECT_EQ(static_cast<int>(asked.size() - 4), kFetchTries - 1);
}

// A download that starts fast and then trickles below the least rate is cut by the launcher's own
// rule, the window of its rate judged afresh each period.
TEST(Transfers, ADownloadThatStartsFastThenTricklesIsCutAsStalled) {
  Client c;
  const std::string big(3 << 20, 'b');
  c.publish({{"big.pak", big}, {"velmora-client.exe", "the program"}});
  c.site.set_rate(1'000'000);
  RecordingEvents events;
  UpdateJob job(c.client, events, {.limits = kTwoSecondStall});
  auto updated =
      std::async(std::launch::async, [&] { return as_text(job.update_from_site(c.site.url())); });
  for (int i = 0; i < 1000 && testing::file_size_or_zero(c.client / "big.part") < (512u << 10); ++i)
    std::this_thread::sleep_for(10ms);
  c.site.set_rate(200);

  if (updated.wait_for(40s) != std::future_status::ready) {
    job.stop_source().request_stop();
    FAIL() << "a trickling download was never cut";
  }
  EXPECT_EQ(updated.get(), Result(std::unexpected(c.object_url("big.pak") + stalled_text(2s))));
  EXPECT_FALSE(fs::exists(c.client / "big.pak"));
}

// --- The part file reopened ---------------------------------------------------------------------

TEST(PartFile, OnlyARegularFileOfItsOwnIsReopenedAndWritesGoAfterItsBytes) {
  TempDir dir;
  testing::expect_append_goes_on_after_the_bytes(dir.path());

  const fs::path other = dir.path() / "other";
  const std::pair<const char*, std::function<void(const fs::path&)>> refused[] = {
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(other, at); }},
      {"a second name of a file", [&](const fs::path& at) { fs::create_hard_link(other, at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const auto& [label, make] : refused) {
    SCOPED_TRACE(label);
    write_text_file(other, "not a part file");
    const fs::path at = dir.path() / label;
    make(at);
    EXPECT_FALSE(platform::FileWriter::append(at, [](std::string_view) {}));
    EXPECT_EQ(read_text_file(other), "not a part file");
  }
}

// --- Resumption ---------------------------------------------------------------------------------

// A file large enough to be resumed, cut a little past its first mebibyte.
const std::string kBig = [] {
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}();
constexpr std::size_t kCut = (1 << 20) + 12'345;

// A client whose download of big.pak was cut a little past its first mebibyte.
struct CutDownload : Client {
  // The program first, so that big.pak is all that the updates after it download.
  void cut() {
    publish({{"velmora-client.exe", "the program"}});
    RecordingEvents installed;
    ASSERT_EQ(update(installed), Result());
    publish({{"big.pak", kBig}});
    // Every try of this update is cut: the first mid-file, the others as their range starts.
    site.cut_object("game/big.pak", kCut, kFetchTries);
    RecordingEvents events;
    ASSERT_FALSE(update(events));
    ASSERT_EQ(fs::file_size(part()), kCut);
    ASSERT_TRUE(fs::exists(resume_record(part())));
  }

  fs::path part() const { return client / "big.part"; }

  // The last request for big.pak.
  devsite::Received last_request_for_big() const {
    devsite::Received last;
    for (const auto& request : site.received())
      if (request.path == "/bucket/game/big.pak") last = request;
    return last;
  }
};

TEST(Resume, ACutFileGoesOnFromWhereItStoppedWhenItCanAndIsFetchedWholeWhenNot) {
  struct Case {
    const char* label;
    std::function<void(CutDownload&)> meanwhile;
    bool changed;              // the object's content changed on the site
    bool asks_for_the_rest;    // the second update's first request for it names a range
    std::uint64_t bytes_sent;  // of big.pak by the site over both updates
    std::uint64_t resumed;     // counted as done when big.pak starts again
  };
  const std::string changed(kBig.size(), 'c');
  const Case cases[] = {
      {"the site sends the rest", [](CutDownload&) {}, false, true, kBig.size(), kCut},
      {"the site ignores the range and sends it whole",
       [](CutDownload& t) { t.site.ignore_ranges(); }, false, true, kCut + kBig.size(), kCut},
      {"the part file was damaged meanwhile: fetched whole once more",
       [](CutDownload& t) {
         std::fstream part(t.part(), std::ios::in | std::ios::out | std::ios::binary);
         part.write("garbage", 7);
       },
       false, true, kBig.size() + kBig.size(), kCut},
      {"the object changed since",
       [&](CutDownload& t) {
         t.publish({{"big.pak", changed}});
       },
       true, false, kCut + changed.size(), 0},
      {"the record is gone", [](CutDownload& t) { fs::remove(resume_record(t.part())); }, false,
       false, kCut + kBig.size(), 0},
      {"the record names another object",
       [](CutDownload& t) {
         write_text_file(resume_record(t.part()),
                         R"({"key":"game/other.pak","etag":"x","size":1})");
       },
       false, false, kCut + kBig.size(), 0},
      {"the site refuses the range with 416", [](CutDownload& t) { t.site.refuse_ranges(416); },
       false, true, kCut + kBig.size(), kCut},
      {"the site refuses the range with 412", [](CutDownload& t) { t.site.refuse_ranges(412); },
       false, true, kCut + kBig.size(), kCut},
      {"the site fails the range with 503", [](CutDownload& t) { t.site.refuse_ranges(503); },
       false, true, kCut + kBig.size(), kCut},
      {"the part file is a link to another file",
       [](CutDownload& t) {
         write_text_file(t.dir.path() / "elsewhere", kBig.substr(0, kCut));
         fs::remove(t.part());
         fs::create_symlink(t.dir.path() / "elsewhere", t.part());
       },
       false, false, kCut + kBig.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CutDownload t;
    t.cut();
    c.meanwhile(t);
    const std::size_t requests_before = t.site.received().size();
    RecordingEvents events;
    ASSERT_EQ(t.update(events), Result());

    EXPECT_EQ(read_text_file(t.client / "big.pak"), c.changed ? changed : kBig);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.part())));
    EXPECT_FALSE(fs::exists(resume_record(t.part())));
    EXPECT_EQ(t.site.object_bytes_sent("game/big.pak"), c.bytes_sent);
    const auto received = t.site.received();
    const auto first_again = std::ranges::find(received.begin() + requests_before, received.end(),
                                               "/bucket/game/big.pak", &devsite::Received::path);
    ASSERT_NE(first_again, received.end());
    if (c.asks_for_the_rest) {
      EXPECT_EQ(first_again->range, "bytes=" + std::to_string(kCut) + "-");
      EXPECT_EQ(first_again->if_range, "\"" + sha256_hex(kBig) + "\"");
    } else {
      EXPECT_EQ(first_again->range, "");
    }
    // The bar jumps forward by what was kept, never back, and ends at the total.
    const auto steps = progress_of(events);
    expect_steady_progress(steps);
    const std::uint64_t total = c.changed ? changed.size() : kBig.size();
    EXPECT_EQ(steps.at(1), (Progress{"downloading", "big.pak", c.resumed, total}));
    EXPECT_EQ(steps.back(), (Progress{"ready", "", total, total}));
    EXPECT_LE(steps[steps.size() - 2].done, total);
    // What a link at the part file's place led to is never written.
    if (fs::exists(t.dir.path() / "elsewhere")) {
      EXPECT_EQ(read_text_file(t.dir.path() / "elsewhere"), kBig.substr(0, kCut));
    }
  }
}

// A store that answers a range of whatever the object is now (Ceph's RADOS Gateway ignores
// If-Range) says so in its ETag: none of that other object's bytes are appended to the part file.
TEST(Resume, ARangeOfAnotherObjectIsNotAppended) {
  CutDownload t;
  t.cut();
  const std::string changed(kBig.size(), 'c');
  t.publish({{"big.pak", changed}});
  t.site.list_etag("game/big.pak", sha256_hex(kBig));  // the listing not yet changed
  t.site.ignore_if_range();
  RecordingEvents events;
  EXPECT_EQ(t.update(events),
            Result(std::unexpected(t.object_url("big.pak") + " came damaged: try again.")));
  // The ranged answer is dropped at its head, and the file is fetched whole once, as the listing
  // still names the old one. (What the launcher took in, not what the site wrote: loopback's
  // buffers may take the whole range before the connection is dropped.)
  ASSERT_FALSE(events.events().empty());
  EXPECT_LE(events.events().back().payload.at("received").get<std::uint64_t>(), changed.size());
  const auto received = t.site.received();
  std::vector<std::string> ranges;
  for (const auto& request : received)
    if (request.path == "/bucket/game/big.pak") ranges.push_back(request.range);
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[ranges.size() - 2], "bytes=" + std::to_string(kCut) + "-");
  EXPECT_EQ(ranges.back(), "");
}

// The bytes each step says came in, in order.
std::vector<std::uint64_t> received_of(const RecordingEvents& events) {
  std::vector<std::uint64_t> received;
  for (const auto& event : events.events()) received.push_back(event.payload.at("received"));
  return received;
}

// A resumed file fetched whole once more, because its part was wrong or its range came whole, is
// counted again only past what its failed request counted, and never past its listed size: the
// bar holds still meanwhile, never back nor past the total. Its bytes still bring steps as they
// come, telling how many came in, so that the page never takes the download for stalled.
TEST(Resume, AFileFetchedWholeAgainKeepsTheBarWithinTheTotalAndItsStepsComing) {
  const std::pair<const char*, std::function<void(CutDownload&)>> cases[] = {
      {"the part file was damaged meanwhile",
       [](CutDownload& t) {
         std::fstream part(t.part(), std::ios::in | std::ios::out | std::ios::binary);
         part.write("garbage", 7);
       }},
      {"the site answers the range with the whole object",
       [](CutDownload& t) { t.site.answer_ranges_whole(); }},
  };
  for (const auto& [label, meanwhile] : cases) {
    SCOPED_TRACE(label);
    CutDownload t;
    t.cut();
    meanwhile(t);
    const std::uint64_t sent_before = t.site.object_bytes_sent("game/big.pak");
    // The whole fetch then takes 4 s at least, with every byte of the file already counted.
    t.site.set_rate(768 << 10);
    RecordingEvents events;
    ASSERT_EQ(t.update(events), Result());
    EXPECT_EQ(read_text_file(t.client / "big.pak"), kBig);

    const auto steps = progress_of(events);
    expect_steady_progress(steps);
    for (const Progress& step : steps) EXPECT_LE(step.done, step.total);
    // The step that reached the total, then those of the whole fetch.
    const auto at_the_total = std::ranges::count_if(steps, [](const Progress& step) {
      return step.stage == "downloading" && step.done == step.total;
    });
    EXPECT_GE(at_the_total, 3);
    const auto received = received_of(events);
    EXPECT_TRUE(std::ranges::is_sorted(received));
    EXPECT_EQ(received.back(), t.site.object_bytes_sent("game/big.pak") - sent_before);
    EXPECT_EQ(steps.back(), (Progress{"ready", "", kBig.size(), kBig.size()}));
  }
}

TEST(Resume, AKilledLauncherLeavesAPartFileThatTheNextUpdateGoesOnFrom) {
  TempDir dir;
  write_text_file(dir.path() / "bucket" / "velmora-client.exe", "the program");
  write_text_file(dir.path() / "bucket" / "big.pak", kBig);
  // Slow enough to be killed with the file half-way.
  DevsiteProcess site({"--bucket", (dir.path() / "bucket").string(), "--rate", "1M"});
  ASSERT_FALSE(site.url().empty());
  // One transfer, so that big.pak comes first and the program is still missing afterwards.
  const Store store = dir.store();
  const fs::path part = client_dir(store, site.url()) / "big.part";

  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    RecordingEvents events;
    (void)update_site_client(store, events, site.url(), {.limits = kPatient, .transfers = 1});
    ::_exit(0);
  }
  for (int i = 0; i < 1000 && testing::file_size_or_zero(part) < (1u << 20); ++i)
    std::this_thread::sleep_for(10ms);
  ::kill(launcher, SIGKILL);
  int status = 0;
  ::waitpid(launcher, &status, 0);
  const std::uint64_t kept = fs::file_size(part);
  ASSERT_GE(kept, 1u << 20);
  ASSERT_LT(kept, kBig.size());

  RecordingEvents events;
  ASSERT_EQ(
      as_text(update_site_client(store, events, site.url(), {.limits = kPatient, .transfers = 1})),
      Result());
  EXPECT_EQ(read_text_file(client_dir(store, site.url()) / "big.pak"), kBig);
  const auto steps = progress_of(events);
  EXPECT_EQ(steps.at(1), (Progress{"downloading", "big.pak", kept, kBig.size() + 11}));
}

}  // namespace
}  // namespace velmora
