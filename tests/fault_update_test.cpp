// Faults from outside on a client folder and its downloads: a full disk, folders and files that
// may not be written or stand where a file goes. The old files stay as they were, and the failure
// names the file and its reason.
#include "cli_support.hpp"
#include "client_files.hpp"
#include "fault_support.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::as_an_ordinary_user;
using testing::ClientFolder;
using testing::DevsiteProcess;
using testing::DiskKind;
using testing::give_to_the_ordinary_user;
using testing::in_child;
using testing::kDiskKinds;
using testing::mount_small_disk;
using testing::names_in;
using testing::open_the_way;
using testing::Outcome;
using testing::outcome_of;
using testing::read_text_file;
using testing::reason;
using testing::RecordingEvents;
using testing::report;
using testing::shrink_disk;
using testing::Site;
using testing::SmallDisk;
using testing::TempDir;
using testing::write_text_file;

// One update with a test's patience: "updated", or its failure's text.
std::string update_outcome(const Store& store, const std::string& web_url) {
  RecordingEvents events;
  const auto updated = update_site_client(
      store, events, web_url,
      {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)}});
  return updated ? std::string("updated") : updated.error().text;
}

// --- A full disk ---------------------------------------------------------------------------------

// Where the free space shows that the update cannot fit (a small tmpfs), it is refused before any
// download; where it does not (a limit on each file's size), the part file's write fails with its
// reason. Either way the old file stays, and a first install leaves no program behind. A first
// install finds no client folder to ask: its nearest parent is asked.
TEST(FullDisk, AnUpdateThatCannotFitFailsAndKeepsTheOldFile) {
  TempDir dir;
  write_text_file(dir.path() / "published" / "velmora-client.exe", std::string(1 << 20, 'n'));
  // A site in a process of its own: a child forked while this process's threads allocate could
  // find the allocator's lock taken for good.
  DevsiteProcess site({"--bucket", (dir.path() / "published").string()});
  ASSERT_FALSE(site.url().empty());
  int mechanisms = 0;
  for (const bool first_install : {false, true}) {
    for (const DiskKind& disk : kDiskKinds) {
      const std::string label =
          std::string(first_install ? "first install, " : "old client, ") + disk.label;
      const fs::path disk_folder = dir.path() / label;
      fs::create_directories(disk_folder);
      const Store store{disk_folder / "config", disk_folder / "local"};
      const fs::path client = client_dir(store, site.url());
      const fs::path program = client / "velmora-client.exe";
      const auto reported = in_child(
          [&] { return shrink_disk(disk.kind, disk_folder, 128 * 1024); },
          [&] {
            if (!first_install) write_text_file(program, "the old program");
            const std::string outcome = update_outcome(store, site.url());
            const bool old_intact =
                first_install ? !fs::exists(program) : read_text_file(program) == "the old program";
            return report({outcome, old_intact,
                           fs::exists(client) ? names_in(client) : std::vector<std::string>{}});
          });
      if (!reported) {
        std::cout << label << ": not available here\n";
        continue;
      }
      ++mechanisms;
      const Outcome outcome = outcome_of(*reported);
      if (disk.kind == SmallDisk::tmpfs) {
        // 1 MiB and the margin needed; what the tmpfs has left after its folders, free.
        EXPECT_EQ(outcome.error,
                  "Not enough free space: the update needs 68.2 MB, 0.1 MB are free.")
            << label;
        EXPECT_EQ(outcome.files, first_install ? std::vector<std::string>{}
                                               : std::vector<std::string>{"velmora-client.exe"})
            << label;
      } else {
        EXPECT_EQ(outcome.error,
                  (client / "velmora-client.part").string() + ": " + reason(disk.error))
            << label;
      }
      EXPECT_TRUE(outcome.old_intact) << label;
    }
  }
  EXPECT_GT(mechanisms, 0);
}

// What a part file of a cut download holds is not asked for again: a disk with room for the rest
// of the file and the margin, but not for the whole file, takes the update when the part resumes.
// A part file that nothing will resume (no record, one of another version, longer than the file,
// of a file no longer listed) is the launcher's own leftover: its room counts as free, and the
// whole file is needed.
TEST(FullDisk, WhatAPartFileHoldsIsNotCountedAgain) {
  TempDir dir;
  const std::string big(12 << 20, 'b');
  write_text_file(dir.path() / "published" / "big.pak", big);
  write_text_file(dir.path() / "published" / "velmora-client.exe", "the program");
  // A site in a process of its own: the update's threads start in a forked child, which only a
  // parent of one thread may do, and a child forked while other threads allocate could find the
  // allocator's lock taken for good.
  DevsiteProcess site({"--bucket", (dir.path() / "published").string()});
  ASSERT_FALSE(site.url().empty());
  const auto record_of = [](const std::string& bytes) {
    return OrderedJson{{"key", "game/big.pak"}, {"etag", sha256_hex(bytes)}, {"size", bytes.size()}}
        .dump();
  };
  const std::string cut = big.substr(0, 10 << 20);
  struct Case {
    const char* label;
    std::string part;
    std::optional<std::string> record;
    std::uint64_t disk;  // beyond the margin
    std::string outcome;
    fs::path part_file = "big.part";
  };
  const Case cases[] = {
      {"the part file resumes", cut, record_of(big), 14 << 20, "updated"},
      {"without its record the part file is no start", cut, std::nullopt, 14 << 20, "updated"},
      {"the object changed since the cut", cut, record_of(std::string(big.size(), 'o')), 14 << 20,
       "updated"},
      {"a part file of a file no longer listed", cut,
       R"({"key":"game/retired.pak","etag":"e","size":20000000})", 14 << 20, "updated",
       "retired.part"},
      // 12 MiB and the margin; the 13 MiB part file's room is free.
      {"a part file longer than the file", big + std::string(1 << 20, 'x'), record_of(big),
       11 << 20, "Not enough free space: the update needs 79.7 MB, 78.6 MB are free."},
  };
  for (const Case& c : cases) {
    const fs::path disk_folder = dir.path() / c.label;
    fs::create_directories(disk_folder);
    const Store store{disk_folder / "config", disk_folder / "local"};
    const fs::path client = client_dir(store, site.url());
    const auto reported = in_child(
        [&] { return shrink_disk(SmallDisk::tmpfs, disk_folder, kFreeSpaceMargin + c.disk); },
        [&] {
          write_text_file(client / c.part_file, c.part);
          if (c.record) write_text_file(resume_record(client / c.part_file), *c.record);
          return update_outcome(store, site.url());
        });
    if (!reported) GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ(*reported, c.outcome) << c.label;
  }
}

// A player moved data/ to another disk and left a link: each disk is asked for what goes to it,
// with the margin, and the first one (in the listing's order) that lacks room is named.
TEST(FullDisk, EachDiskIsAskedForWhatGoesToIt) {
  TempDir dir;
  write_text_file(dir.path() / "published" / "data" / "big.pak", std::string(8 << 20, 'b'));
  write_text_file(dir.path() / "published" / "velmora-client.exe", std::string(4 << 20, 'p'));
  // A site in a process of its own, as above.
  DevsiteProcess site({"--bucket", (dir.path() / "published").string()});
  ASSERT_FALSE(site.url().empty());
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* label;
    std::uint64_t client_disk;
    std::uint64_t data_disk;
    std::string outcome;
  };
  // data/ needs 8 MiB and the margin, the program 4 MiB and the margin; a tmpfs is free but for
  // its folders.
  const std::string data_disk_full =
      "Not enough free space: the update needs 75.5 MB, 4.2 MB are free.";
  const Case cases[] = {
      {"the data folder fits on its disk, the client's disk has room for the program only",
       kFreeSpaceMargin + 6 * kMiB, kFreeSpaceMargin + 16 * kMiB, "updated"},
      {"the client's disk has room for both, the data folder's disk not for it",
       kFreeSpaceMargin + 32 * kMiB, 4 * kMiB, data_disk_full},
      {"neither disk has room for its files", kFreeSpaceMargin + 2 * kMiB, 4 * kMiB,
       data_disk_full},
  };
  for (const Case& c : cases) {
    const fs::path client_disk = dir.path() / c.label / "client disk";
    const fs::path data_disk = dir.path() / c.label / "data disk";
    fs::create_directories(client_disk);
    fs::create_directories(data_disk);
    const Store store{client_disk / "config", client_disk / "local"};
    const fs::path client = client_dir(store, site.url());
    const auto reported = in_child(
        [&] {
          return shrink_disk(SmallDisk::tmpfs, client_disk, c.client_disk) &&
                 mount_small_disk(data_disk, c.data_disk);
        },
        [&] {
          fs::create_directories(client);
          fs::create_directory_symlink(data_disk, client / "data");
          return update_outcome(store, site.url());
        });
    if (!reported) GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ(*reported, c.outcome) << c.label;
  }
}

// --- Folders and files that may not be written ------------------------------------------------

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

// A link to a folder where a listed file goes is the player's, not in the way: only the verified
// file takes its place, so an update that fails first leaves it, and what it leads to, as they
// were.
TEST_F(ClientFolder, ALinkToAFolderWhereAFileShouldGoStaysUntilTheFileComes) {
  const fs::path outside = dir.path() / "outside";
  write_text_file(outside / "notes.txt", "the player's");
  fs::remove(client / "data" / "one.map");
  fs::create_directory_symlink(outside, client / "data" / "one.map");
  site.list_etag("game/data/one.map", sha256_hex("another map"));
  RecordingEvents events;
  EXPECT_EQ(update(events),
            std::unexpected(site.bucket_url() + "/game/data/one.map came damaged: try again."));
  EXPECT_TRUE(fs::is_symlink(client / "data" / "one.map"));
  EXPECT_EQ(fs::read_symlink(client / "data" / "one.map"), outside);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_text_file(outside / "notes.txt"), "the player's");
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

}  // namespace
}  // namespace velmora
