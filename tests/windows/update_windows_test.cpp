// The client update under the rules of Windows' file system, against the velmora-devsite that
// scripts/test-windows runs: its bucket publishes game/velmora-client.exe, game/data/a.pak and
// game/blob.bin.
#include "play.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::TempDir;
using testing::write_text_file;

// The names in `folder` as the file system spells them.
std::set<std::wstring> names_in(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().wstring());
  return names;
}

// A client installed from the test site once.
class WindowsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site.empty()) << "VELMORA_TEST_SITE names no site (run scripts/test-windows)";
    RecordingEvents first;
    const auto installed = update_site_client(store, first, site);
    ASSERT_TRUE(installed) << installed.error().text;
  }

  const std::string site = testing::test_site();
  TempDir dir;
  const Store store = dir.store();
  const fs::path client = client_dir(store, site);
};

// A publisher renamed the folder "Data" to "data": the player's folder keeps its old spelling,
// which on Windows names the same files, so they are current and must stay.
TEST_F(WindowsUpdate, AFolderSpelledInAnotherCaseHoldsTheListedFiles) {
  const std::string pak = read_text_file(client / "data" / "a.pak");
  ASSERT_FALSE(pak.empty());
  // In two steps: Wine takes a rename that changes only the letter case for a rename onto itself.
  fs::rename(client / "data", client / "renamed");
  fs::rename(client / "renamed", client / "Data");
  ASSERT_TRUE(names_in(client).contains(L"Data"));

  RecordingEvents again;
  const auto checked = update_site_client(store, again, site);
  ASSERT_TRUE(checked) << checked.error().text;
  // Nothing downloaded, and "ready" with every listed file still in place.
  ASSERT_EQ(again.events().size(), 2u);
  EXPECT_EQ(again.events().back().payload, to_json(Progress{"ready", "", 0, 0}));
  EXPECT_EQ(read_text_file(client / "Data" / "a.pak"), pak);
}

// A download cut part-way left its part file and the record beside it; the next update asks
// WinHTTP for the rest and appends it.
TEST_F(WindowsUpdate, APartFileWithItsRecordIsResumed) {
  const std::string blob = read_text_file(client / "blob.bin");
  ASSERT_GT(blob.size(), 1u << 20);

  constexpr std::size_t kKept = 600'000;
  fs::remove(client / "blob.bin");
  write_text_file(client / "blob.part", blob.substr(0, kKept));
  write_text_file(client / "blob.part.resume", R"({"key":"game/blob.bin","etag":")" +
                                                   sha256_hex(blob) + R"(","size":)" +
                                                   std::to_string(blob.size()) + "}");
  RecordingEvents again;
  const auto resumed = update_site_client(store, again, site);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(read_text_file(client / "blob.bin"), blob);
  EXPECT_FALSE(fs::exists(client / "blob.part"));
  EXPECT_FALSE(fs::exists(client / "blob.part.resume"));
  const auto events = again.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].payload, to_json(Progress{"downloading", "blob.bin", kKept, blob.size()}));
}

// The record of verified files, by the file's own fields on this system: a check of an untouched
// client hashes nothing; a file rewritten with its last-write time put back is hashed again and
// fetched again.
TEST_F(WindowsUpdate, ACheckHashesOnlyTheFileThatChanged) {
  std::atomic<int> hashed = 0;
  const auto check = [&] {
    hashed = 0;
    RecordingEvents events;
    const auto checked = update_site_client(
        store, events, site, {.seam = [&](UpdatePoint point, const std::stop_token&) {
          if (point == UpdatePoint::hashing) ++hashed;
        }});
    EXPECT_TRUE(checked) << checked.error().text;
  };
  // Files written in the instant the record was are hashed once more, and then recorded for good.
  Sleep(30);
  check();
  Sleep(30);
  check();
  EXPECT_EQ(hashed, 0);

  const fs::path pak = client / "data" / "a.pak";
  const std::string published = read_text_file(pak);
  const auto written = fs::last_write_time(pak);
  std::string changed = published;
  changed[0] = static_cast<char>(changed[0] ^ 1);
  write_text_file(pak, changed);
  fs::last_write_time(pak, written);
  check();
  EXPECT_EQ(hashed, 1);
  EXPECT_EQ(read_text_file(pak), published);
}

}  // namespace
}  // namespace velmora
