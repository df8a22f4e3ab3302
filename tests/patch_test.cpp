// Patches by the block through the whole update: a signed release's large file, changed as a
// game's patch changes it, is rebuilt from the old copy and the ranges it lacks. Real devsite over
// loopback, real files.
#include "blocks.hpp"
#include "play.hpp"
#include "publish.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "transfer.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::client_files;
using testing::expect_steady_progress;
using testing::progress_of;
using testing::random_bytes;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

const std::string kKey = "game/data/large.pak";
constexpr std::uint64_t kLarge = kBlockIndexFrom + 300'000;

// Bytes asked for by the ranges of the site's requests for `path` from the `since`th on; none
// when one asked for the whole object.
std::optional<std::uint64_t> ranged_bytes(const Site& site, const std::string& path,
                                          std::size_t since) {
  std::uint64_t bytes = 0;
  const auto received = site.received();
  for (auto request = received.begin() + static_cast<std::ptrdiff_t>(since);
       request != received.end(); ++request) {
    if (request->path != path) continue;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (std::sscanf(request->range.c_str(), "bytes=%lu-%lu", &first, &last) != 2)
      return std::nullopt;
    bytes += last - first + 1;
  }
  return bytes;
}

class Patches : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text_file(published() / "velmora-client.exe", "the program");
    write_text_file(published() / "data/large.pak", old_bytes);
    write_text_file(dir.path() / "old.pak", old_bytes);
    release(1);
    RecordingEvents events;
    ASSERT_TRUE(update(events));
  }

  fs::path published() const { return dir.path() / "bucket"; }

  // The requests for the pack of an update that must bring it to `new_bytes`.
  std::vector<devsite::Received> pack_requests_of_update(const std::string& new_bytes,
                                                         RecordingEvents& events) {
    const std::size_t since = site.received().size();
    const auto updated = update(events);
    EXPECT_TRUE(updated) << (updated ? "" : updated.error().text);
    EXPECT_EQ(read_text_file(client() / "data/large.pak"), new_bytes);
    auto asked = site.received();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(since));
    std::erase_if(asked, [](const auto& request) { return request.path != "/bucket/" + kKey; });
    return asked;
  }
  fs::path client() const { return client_dir(dir.store(), site.url()); }

  void release(std::uint64_t version) {
    ASSERT_TRUE(publish::sign_folder(published(), key, {.version = version, .expires_days = 1}));
    ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));
  }

  Outcome<void> update(RecordingEvents& events) {
    return update_site_client(
        dir.store(), events, site.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)}});
  }

  TempDir dir;
  Site site;
  publish::SigningKey key = *publish::SigningKey::generate();
  const std::string old_bytes = random_bytes(kLarge, 1);
};

// Each change of a patch: the file comes out as published, only ranges of what the old copy
// lacks are asked for (a block on either side of each change at most), and the bar ends full.
TEST_F(Patches, EachChangeFetchesOnlyWhatTheOldCopyLacks) {
  const auto with = [&](std::size_t at, std::string_view bytes) {
    std::string changed = old_bytes;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  const std::string half = old_bytes.substr(0, kLarge / 2);
  const struct {
    const char* label;
    std::string new_bytes;
    std::uint64_t changed;  // bytes new to the file
    int changes;            // places they are in
  } cases[] = {
      {"scattered bytes", with(5, "a").replace(9'000'000, 1, "b").replace(15'000'001, 1, "c"), 3,
       3},
      {"inserted in the middle",
       old_bytes.substr(0, 8'000'001) + random_bytes(100'000, 2) + old_bytes.substr(8'000'001),
       100'000, 1},
      {"removed from the middle", old_bytes.substr(0, 8'000'001) + old_bytes.substr(8'050'001), 0,
       1},
      {"appended", old_bytes + random_bytes(1 << 20, 3), 1 << 20, 1},
      {"truncated", old_bytes.substr(0, kLarge - 100'000), 0, 1},
      {"halves swapped", old_bytes.substr(kLarge / 2) + half, 0, 2},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text_file(published() / "data/large.pak", c.new_bytes);
    release(++version);
    const std::size_t since = site.received().size();
    RecordingEvents events;
    const auto updated = update(events);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(read_text_file(client() / "data/large.pak"), c.new_bytes);
    const auto ranged = ranged_bytes(site, "/bucket/" + kKey, since);
    ASSERT_TRUE(ranged) << "fetched whole";
    EXPECT_LE(*ranged, c.changed + (2 * c.changes + 1) * std::uint64_t{kBlockSize});
    // The bar counts the bytes downloaded, not those copied from the old copy.
    const auto steps = progress_of(events);
    expect_steady_progress(steps);
    EXPECT_EQ(steps.back().done, steps.back().total);
    EXPECT_EQ(steps.back().total, *ranged);
    // Back to the old file for the next row: a patch too.
    write_text_file(published() / "data/large.pak", old_bytes);
    release(++version);
    RecordingEvents back;
    ASSERT_TRUE(update(back));
    ASSERT_EQ(read_text_file(client() / "data/large.pak"), old_bytes);
  }
}

// A patch cut midway goes on from its part file, within the update and in the next one, and
// asks for no byte twice.
TEST_F(Patches, ACutPatchGoesOnFromItsPartFile) {
  // Long enough for the new file to end on a whole block, so that its one fetched run is the one
  // that is cut, and every cut falls on it.
  constexpr std::size_t kInserted = 302'112;
  const std::string new_bytes =
      old_bytes.substr(0, 8'000'001) + random_bytes(kInserted, 7) + old_bytes.substr(8'000'001);
  ASSERT_EQ(new_bytes.size() % kBlockSize, 0u);
  write_text_file(published() / "data/large.pak", new_bytes);
  release(2);
  const struct {
    const char* label;
    std::size_t cuts;  // answers cut in a row
    bool updated;      // by the first update
    std::optional<std::string> store_etag;
  } cases[] = {
      {"cut once", 1, true, std::nullopt},
      {"cut at every try", 3, false, std::nullopt},
      {"cut at every try, by a store with ETags of its own", 3, false, "5d41402abc4b2a76"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.store_etag) site.store_etag(kKey, *c.store_etag);
    fs::copy_file(dir.path() / "old.pak", client() / "data/large.pak",
                  fs::copy_options::overwrite_existing);
    const std::size_t since = site.received().size();
    const std::uint64_t sent = site.object_bytes_sent(kKey);
    site.cut_object(kKey, 8'100'000, c.cuts);
    RecordingEvents events;
    auto updated = update(events);
    EXPECT_EQ(updated.has_value(), c.updated);
    if (!updated) {
      EXPECT_TRUE(fs::exists(client() / "data/large.pak"));
      const std::size_t resumed_from = site.received().size();
      RecordingEvents again;
      updated = update(again);
      // The update that goes on holds its very first range to the object the part file has.
      const auto asked = site.received();
      const auto first = std::find_if(asked.begin() + static_cast<std::ptrdiff_t>(resumed_from),
                                      asked.end(), [](const auto& r) { return !r.range.empty(); });
      ASSERT_NE(first, asked.end());
      if (c.store_etag) {
        EXPECT_EQ(first->if_match, "\"" + *c.store_etag + "\"");
      }
    }
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(read_text_file(client() / "data/large.pak"), new_bytes);
    EXPECT_TRUE(ranged_bytes(site, "/bucket/" + kKey, since)) << "fetched whole";
    EXPECT_LE(site.object_bytes_sent(kKey) - sent, kInserted + 2 * std::uint64_t{kBlockSize});
  }
}

// The object replaced under a cut patch: the next update's ranges, held to the ETag that the part
// file's bytes came with, are refused, and the file is fetched whole.
TEST_F(Patches, AnObjectReplacedUnderACutPatchIsFetchedWhole) {
  // As in the cut patch above: one fetched run, which every cut falls on.
  const std::string new_bytes =
      old_bytes.substr(0, 8'000'001) + random_bytes(302'112, 9) + old_bytes.substr(8'000'001);
  write_text_file(published() / "data/large.pak", new_bytes);
  release(2);
  site.store_etag(kKey, "first-upload");
  site.cut_object(kKey, 8'100'000, kFetchTries);
  RecordingEvents cut;
  ASSERT_FALSE(update(cut));
  site.store_etag(kKey, "second-upload");
  RecordingEvents events;
  std::vector<std::string> held_to;
  bool whole = false;
  for (const auto& request : pack_requests_of_update(new_bytes, events)) {
    if (!request.if_match.empty()) held_to.push_back(request.if_match);
    whole = whole || request.range.empty();
  }
  EXPECT_EQ(held_to, std::vector<std::string>{"\"first-upload\""});
  EXPECT_TRUE(whole) << "the object was not fetched whole";
}

// A store that ignores ranges answers the first with the whole object, which is taken as the file:
// one request, not a second one for the whole.
TEST_F(Patches, AStoreThatIgnoresRangesGivesTheFileInItsFirstAnswer) {
  const std::string new_bytes =
      old_bytes.substr(0, 8'000'001) + random_bytes(100'000, 12) + old_bytes.substr(8'000'001);
  write_text_file(published() / "data/large.pak", new_bytes);
  release(2);
  site.ignore_ranges();
  RecordingEvents events;
  EXPECT_EQ(pack_requests_of_update(new_bytes, events).size(), 1u);
  const auto steps = progress_of(events);
  expect_steady_progress(steps);
  EXPECT_EQ(steps.back().done, steps.back().total);
}

// An installed copy damaged in a few places is mended by the blocks it lacks, not fetched again.
TEST_F(Patches, ADamagedCopyIsMendedByTheBlock) {
  std::string damaged = old_bytes;
  for (const std::size_t at : {std::size_t{100}, std::size_t{7'000'000}, std::size_t{12'345'678}})
    damaged[at] = static_cast<char>(~damaged[at]);
  write_text_file(client() / "data/large.pak", damaged);
  const std::size_t since = site.received().size();
  RecordingEvents events;
  const auto updated = update(events);
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(read_text_file(client() / "data/large.pak"), old_bytes);
  const auto ranged = ranged_bytes(site, "/bucket/" + kKey, since);
  ASSERT_TRUE(ranged) << "fetched whole";
  // The three damaged blocks and the short last one, which no index names.
  EXPECT_EQ(*ranged, 3 * std::uint64_t{kBlockSize} + kLarge % kBlockSize);
}

// A large file that must come whole comes in ranges over the transfers that no other file
// needs, each byte once, and installs as one file.
TEST_F(Patches, ALargeFileComesWholeInRangesOverIdleTransfers) {
  const struct {
    const char* label;
    bool old_copy;
  } cases[] = {{"an old copy that holds none of it", true}, {"no old copy", false}};
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string new_bytes = random_bytes(kLarge, static_cast<unsigned>(10 + version));
    write_text_file(published() / "data/large.pak", new_bytes);
    release(++version);
    if (!c.old_copy) fs::remove(client() / "data/large.pak");
    const std::size_t since = site.received().size();
    RecordingEvents events;
    const auto updated = update(events);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(read_text_file(client() / "data/large.pak"), new_bytes);
    EXPECT_EQ(ranged_bytes(site, "/bucket/" + kKey, since), kLarge);
    std::set<int> connections;
    const auto received = site.received();
    for (auto request = received.begin() + static_cast<std::ptrdiff_t>(since);
         request != received.end(); ++request)
      if (request->path == "/bucket/" + kKey) connections.insert(request->remote_port);
    EXPECT_GT(connections.size(), 1u);
    const auto steps = progress_of(events);
    expect_steady_progress(steps);
    EXPECT_EQ(steps.back().total, kLarge);
  }
}

// Where a patch cannot help or cannot be trusted, the file is fetched whole, once, and installs.
TEST_F(Patches, WhatAPatchCannotDoIsFetchedWhole) {
  const struct {
    const char* label;
    std::function<void()> arrange;
  } cases[] = {
      {"everything changed", [] {}},
      {"a store that ignores ranges", [&] { site.ignore_ranges(); }},
      {"an index that the release does not name",
       [&] { write_text_file(published() / "data/large.pak.blocks", "velmora-blocks 1\n"); }},
      {"a signed index whose sums are another file's",
       [&] {
         // The old file's own index, so that every block seems to be there.
         const std::string lying = index_bytes(*index_file(dir.path() / "old.pak", kBlockSize));
         write_text_file(published() / "data/large.pak.blocks", lying);
         auto manifest = read_manifest(read_text_file(published() / kReleaseManifest));
         auto release = read_release(manifest->release);
         for (ReleaseFile& file : release->files)
           if (file.blocks) file.blocks = BlockIndexRef{lying.size(), sha256_hex(lying)};
         write_text_file(published() / kReleaseManifest, manifest_text(key.sign_release(*release)));
       }},
  };
  std::uint64_t version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string new_bytes = random_bytes(kLarge, static_cast<unsigned>(version));
    write_text_file(published() / "data/large.pak",
                    std::string_view(c.label) == std::string_view("everything changed")
                        ? new_bytes
                        : new_bytes.substr(0, 1000) + old_bytes.substr(1000));
    ASSERT_TRUE(publish::sign_folder(published(), key, {.version = version++, .expires_days = 1}));
    c.arrange();
    ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));
    RecordingEvents events;
    const auto updated = update(events);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(read_text_file(client() / "data/large.pak"),
              read_text_file(published() / "data/large.pak"));
  }
}

}  // namespace
}  // namespace velmora
