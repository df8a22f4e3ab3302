// A patch by the block under Windows, against the second velmora-devsite that scripts/test-windows
// runs: a signed release whose game/data/large.pak is game/data/old.pak with 100 KiB inserted
// midway. The site's request log tells what came.
#include "play.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::environment;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::TempDir;
using testing::write_text_file;

// The bytes of the log's answers for `path` after its first `skip` lines, and how many lines the
// log has.
struct Logged {
  std::uint64_t bytes = 0;
  std::size_t lines = 0;
};
Logged logged(const std::string& log, const std::string& path, std::size_t skip) {
  Logged counted;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line); ++counted.lines) {
    std::istringstream fields(line);
    std::string method;
    std::string logged_path;
    std::uint64_t bytes = 0;
    fields >> method >> logged_path >> bytes;
    if (counted.lines >= skip && logged_path == path) counted.bytes += bytes;
  }
  return counted;
}

TEST(WindowsPatch, ALargeFileIsPatchedFromItsOldCopy) {
  const std::string site = environment("VELMORA_TEST_PATCH_SITE");
  const std::string log = environment("VELMORA_TEST_PATCH_LOG");
  ASSERT_FALSE(site.empty() || log.empty()) << "no patch site named (run scripts/test-windows)";
  TempDir dir;
  const Store store = dir.store();
  const fs::path client = client_dir(store, site);
  RecordingEvents first;
  const auto installed = update_site_client(store, first, site);
  ASSERT_TRUE(installed) << installed.error().text;
  const std::string large = read_text_file(client / "data" / "large.pak");
  ASSERT_GT(large.size(), std::size_t{16} << 20);

  write_text_file(client / "data" / "large.pak", read_text_file(client / "data" / "old.pak"));
  const std::size_t before = logged(log, "", 0).lines;
  RecordingEvents again;
  const auto patched = update_site_client(store, again, site);
  ASSERT_TRUE(patched) << patched.error().text;
  EXPECT_EQ(read_text_file(client / "data" / "large.pak"), large);
  // The inserted 100 KiB and a block on either side, not the file. The log is written as each
  // answer ends, which may be a moment after the update has the bytes.
  std::uint64_t fetched = 0;
  for (int tries = 0; tries < 50 && fetched == 0; ++tries) {
    fetched = logged(log, "/bucket/game/data/large.pak", before).bytes;
    if (fetched == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(fetched, std::uint64_t{100} << 10);
  EXPECT_LT(fetched, std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace velmora
