// The record of verified files beside a client folder, against the local bucket on real folders:
// which changes to an installed file make the next check hash it again, what the check does with a
// record it cannot use, and the full check that catches what the record cannot see.
#include "verified.hpp"
#include "commands.hpp"
#include "play.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::client_files;
using testing::client_files_asked;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

const std::map<std::string, std::string> kClient = {
    {"velmora-client.exe", "the program"},
    {"data/big.pak", std::string(300'000, 'a')},
    {"data/maps/one.map", "first map"},
};
constexpr const char* kChanged = "data/maps/one.map";
const std::vector<std::string> kChangedAsked = {"/bucket/game/data/maps/one.map"};

// An installed client of kClient, with the record of its verified files.
class Installed {
 public:
  Installed() {
    for (const auto& [path, content] : kClient)
      write_text_file(dir.path() / "bucket" / path, content);
    EXPECT_TRUE(site.publish({.folder = dir.path() / "bucket", .prefix = "game/"}));
    EXPECT_TRUE(update());
    // A file written in the instant the record was is hashed again at the next check, which then
    // records it for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(update());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  fs::path client() const { return client_dir(dir.store(), site.url()); }
  fs::path file() const { return client() / kChanged; }
  fs::path record() const { return client().string() + ".verified.json"; }

  // The files the update hashed, and whether it succeeded.
  bool update(bool in_full = false) {
    hashed = 0;
    asked_from = site.received().size();
    RecordingEvents events;
    const auto updated = update_site_client(
        dir.store(), events, site.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)},
         .check_in_full = in_full,
         .seam = [this](UpdatePoint point, const std::stop_token&) {
           if (point == UpdatePoint::hashing) ++hashed;
         }});
    EXPECT_TRUE(updated) << updated.error().text;
    return updated.has_value();
  }

  std::vector<std::string> fetched() const { return client_files_asked(site, asked_from); }

  // New bytes of the same size, with the record made to hold the file's new identity, as a byte
  // flipped by a failing disk, or by a system that restores every time, leaves it.
  void change_behind_the_records_back() const {
    write_text_file(file(), "first mop");
    Json record = read_record();
    const auto identity = platform::file_identity(file());
    ASSERT_TRUE(identity);
    for (Json& entry : record["files"])
      if (entry[0] == kChanged) {
        entry[1] = identity->device;
        entry[2] = identity->number;
        entry[3] = identity->size;
        entry[4] = identity->modified_ns;
        entry[5] = identity->changed_ns;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    write_record(record);
  }

  Json read_record() const { return Json::parse(read_text_file(record())); }
  void write_record(const Json& json) const { write_text_file(record(), json.dump()); }

  TempDir dir;
  Site site;
  std::atomic<int> hashed = 0;
  std::size_t asked_from = 0;
};

void keep_times(const fs::path& file, const std::function<void()>& change) {
  const auto times = fs::last_write_time(file);
  change();
  fs::last_write_time(file, times);
}

TEST(VerifiedFiles, OnlyAFileChangedSinceItsDigestWasTakenIsHashedAgain) {
  const struct {
    const char* label;
    std::function<void(const Installed&)> change;
    int hashed;          // files the next check hashes
    bool fetched_again;  // the changed file
  } cases[] = {
      {"nothing changed", [](const Installed&) {}, 0, false},
      {"its bytes, its size and modification time kept",
       [](const Installed& c) {
         keep_times(c.file(), [&] { write_text_file(c.file(), "first mop"); });
       },
       1, true},
      {"its size", [](const Installed& c) { write_text_file(c.file(), "the first map"); }, 1, true},
      {"replaced by a copy of itself, its times kept",
       [](const Installed& c) {
         const fs::path copy = c.file().string() + ".copy";
         fs::copy_file(c.file(), copy);
         fs::last_write_time(copy, fs::last_write_time(c.file()));
         fs::rename(copy, c.file());
       },
       1, false},
      {"renamed away and back",
       [](const Installed& c) {
         const fs::path away = c.client() / "away";
         fs::rename(c.file(), away);
         fs::rename(away, c.file());
       },
       1, false},
      {"a link in its place, to the same bytes",
       [](const Installed& c) {
         const fs::path elsewhere = c.dir.path() / "one.map";
         fs::rename(c.file(), elsewhere);
         fs::create_symlink(elsewhere, c.file());
       },
       0, true},
      {"changed in the instant the record was written, which its times cannot tell",
       [](const Installed& c) {
         c.change_behind_the_records_back();
         fs::last_write_time(c.record(), fs::last_write_time(c.file()));
       },
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installed installed;
    c.change(installed);
    ASSERT_TRUE(installed.update());
    EXPECT_EQ(installed.hashed, c.hashed);
    const bool fetched = installed.fetched() == kChangedAsked;
    EXPECT_EQ(fetched, c.fetched_again);
    if (!c.fetched_again) {
      EXPECT_EQ(installed.fetched(), std::vector<std::string>{});
    }
    EXPECT_EQ(client_files(installed.client()), kClient);
  }
}

TEST(VerifiedFiles, ARecordThatCannotBeTrustedWholeIsIgnoredWhole) {
  const int every_file = static_cast<int>(kClient.size());
  const struct {
    const char* label;
    std::function<void(const Installed&)> change;
  } cases[] = {
      {"truncated",
       [](const Installed& c) {
         const std::string text = read_text_file(c.record());
         write_text_file(c.record(), text.substr(0, text.size() / 2));
       }},
      {"not an object", [](const Installed& c) { write_text_file(c.record(), "[]"); }},
      {"of another form of the record",
       [](const Installed& c) {
         Json record = c.read_record();
         record["form"] = 2;
         c.write_record(record);
       }},
      {"of another client folder",
       [](const Installed& c) {
         Json record = c.read_record();
         record["folder"] = (c.client().parent_path() / "another_site").string();
         c.write_record(record);
       }},
      {"an entry of the wrong shape",
       [](const Installed& c) {
         Json record = c.read_record();
         record["files"][0][1] = "device";
         c.write_record(record);
       }},
      {"a folder in its place",
       [](const Installed& c) {
         fs::remove(c.record());
         fs::create_directory(c.record());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Installed installed;
    c.change(installed);
    ASSERT_TRUE(installed.update());
    EXPECT_EQ(installed.hashed, every_file);
    EXPECT_EQ(installed.fetched(), std::vector<std::string>{});
    EXPECT_EQ(client_files(installed.client()), kClient);
  }
}

// A byte flipped on the disk while the file's identity stayed as recorded: a check that trusts
// the record cannot see it; the full check, when its time has come or when asked for, hashes the
// file and mends it.
TEST(VerifiedFiles, TheFullCheckCatchesAFileChangedBehindTheRecordsBack) {
  const auto full_check_long_ago = [](const Installed& installed, std::chrono::seconds ago) {
    Json record = installed.read_record();
    record["checked_in_full"] = record["checked_in_full"].get<std::uint64_t>() - ago.count();
    installed.write_record(record);
  };
  const int every_file = static_cast<int>(kClient.size());
  {
    SCOPED_TRACE("trusted, then asked for");
    Installed installed;
    installed.change_behind_the_records_back();
    ASSERT_TRUE(installed.update());
    EXPECT_EQ(installed.hashed, 0);
    EXPECT_EQ(read_text_file(installed.file()), "first mop");
    ASSERT_TRUE(installed.update(true));
    EXPECT_EQ(installed.hashed, every_file);
    EXPECT_EQ(installed.fetched(), kChangedAsked);
    EXPECT_EQ(client_files(installed.client()), kClient);
  }
  {
    SCOPED_TRACE("its time has come");
    Installed installed;
    installed.change_behind_the_records_back();
    full_check_long_ago(installed, kFullCheckEvery - std::chrono::seconds(60));
    ASSERT_TRUE(installed.update());
    EXPECT_EQ(installed.hashed, 0);
    full_check_long_ago(installed, std::chrono::seconds(60));
    ASSERT_TRUE(installed.update());
    EXPECT_EQ(installed.hashed, every_file);
    EXPECT_EQ(installed.fetched(), kChangedAsked);
    EXPECT_EQ(client_files(installed.client()), kClient);
    // Done: the next one is a week away. (The file fetched just now may be hashed once more, as
    // written in the instant the record was.)
    ASSERT_TRUE(installed.update());
    EXPECT_LT(installed.hashed, every_file);
  }
}

// The page's Verify files and Repair, as commands: the check tells what differs before anything
// is fetched, the repair fetches just that and tells what it fetched, and a check after it finds
// the client as published.
TEST(VerifyAndRepair, TellWhatDiffersThenFetchOnlyThat) {
  Installed installed;
  const Store store = installed.dir.store();
  ASSERT_TRUE(write_settings(store, {{Profile{.id = "here",
                                              .name = "Here",
                                              .web_url = installed.site.url(),
                                              .address = "127.0.0.1:5017",
                                              .own_exe = "",
                                              .log = false,
                                              .connect = false},
                                      Profile{.id = "own",
                                              .name = "Own",
                                              .web_url = installed.site.url(),
                                              .address = "127.0.0.1:5017",
                                              .own_exe = "/usr/bin/true",
                                              .log = false,
                                              .connect = false}},
                                     "here"}));
  installed.change_behind_the_records_back();
  fs::remove(installed.client() / "data/big.pak");
  const Json here = {{"profileId", "here"}};
  const std::string differs = R"({"files":2,"bytes":300009})";

  const std::size_t before = installed.site.received().size();
  EXPECT_EQ(testing::call(store, "verify_files", here).json, differs);
  EXPECT_EQ(client_files_asked(installed.site, before), std::vector<std::string>{});
  const Answer repaired = testing::call(store, "repair_files", here);
  EXPECT_TRUE(repaired.ok);
  EXPECT_EQ(repaired.json, differs);
  EXPECT_EQ(client_files(installed.client()), kClient);
  EXPECT_EQ(testing::call(store, "verify_files", here).json, R"({"files":0,"bytes":0})");

  for (const char* command : {"verify_files", "repair_files"}) {
    SCOPED_TRACE(command);
    const auto as_text = [](std::string_view text) { return Json(text).dump(); };
    EXPECT_EQ(testing::call(store, command, {{"profileId", "own"}}).json,
              as_text(kOwnClientNotChecked));
    EXPECT_EQ(testing::call(store, command, {{"profileId", "gone"}}).json, as_text(kProfileGone));
  }
}

// The check tells how far it is in bytes read, which the page draws; the events of an update stay
// those of before.
TEST(VerifyAndRepair, TheCheckTellsTheBytesItRead) {
  Installed installed;
  RecordingEvents events;
  UpdateJob job(installed.client(), events);
  const auto changes = job.verify_from_site(installed.site.url());
  ASSERT_TRUE(changes) << changes.error().text;
  EXPECT_EQ(*changes, Changes{});
  const std::vector<Progress> steps = testing::progress_of(events);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), (Progress{"checking", "", 0, 0}));
  std::uint64_t every_byte = 0;
  for (const auto& [path, content] : kClient) every_byte += content.size();
  EXPECT_EQ(steps.back(), (Progress{"verifying", "", every_byte, every_byte}));
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].stage, "verifying");
    EXPECT_GE(steps[i].done, steps[i - 1].done);
  }
}

}  // namespace
}  // namespace velmora
