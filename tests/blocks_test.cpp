// Block indexes and what an old copy of a file holds of the new one's blocks: the matching that a
// patch relies on, over real files, for the changes a game's patch makes.
#include "blocks.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::TempDir;
using testing::write_text_file;

constexpr std::uint32_t kBlock = 1024;

TEST(Blocks, TheRollingSumIsTheSumOfTheWindowItStandsOn) {
  const std::string bytes = random_bytes(5000, 1);
  RollingSum sum(std::string_view(bytes).substr(0, kBlock));
  for (std::size_t at = 1; at + kBlock <= bytes.size(); ++at) {
    sum.roll(static_cast<unsigned char>(bytes[at - 1]),
             static_cast<unsigned char>(bytes[at + kBlock - 1]));
    ASSERT_EQ(sum.value(), RollingSum(std::string_view(bytes).substr(at, kBlock)).value()) << at;
  }
}

TEST(Blocks, AnIndexReadsBackAndWhatIsNoIndexIsRefused) {
  TempDir dir;
  write_text_file(dir.path() / "file", random_bytes(10 * kBlock + 17, 2));
  const auto index = index_file(dir.path() / "file", kBlock);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->file_size, 10 * kBlock + 17);
  EXPECT_EQ(index->blocks.size(), 10u);
  const std::string bytes = index_bytes(*index);
  EXPECT_EQ(read_index(bytes), *index);

  std::string small_blocks = bytes;
  small_blocks[17] = 1;  // the block size, 1024, made 1
  small_blocks[18] = 0;
  const struct {
    const char* label;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"another magic", "velmora-blocks 2\n" + bytes.substr(17)},
      {"cut short", bytes.substr(0, bytes.size() - 1)},
      {"one block too many", bytes + std::string(12, '\0')},
      {"blocks too small", small_blocks},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(read_index(c.bytes));
  }
}

// Each change of a game's patch: the blocks of the new file that the old one still holds are
// found, each where it really stands, whatever moved them.
TEST(Blocks, TheOldFileYieldsEveryBlockItStillHolds) {
  const std::string old_bytes = random_bytes(64 * kBlock, 3);
  const auto changed = [&](std::size_t at, std::size_t count) {
    std::string bytes = old_bytes;
    for (std::size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  const auto reordered = [&] {
    std::string bytes;
    for (std::size_t block = 64; block-- > 0;) bytes += old_bytes.substr(block * kBlock, kBlock);
    return bytes;
  };
  const struct {
    const char* label;
    std::string new_bytes;
    std::size_t least_found;  // of the new file's 64 or so whole blocks
  } cases[] = {
      {"the same", old_bytes, 64},
      {"scattered bytes changed",
       [&] {
         std::string bytes = old_bytes;
         for (std::size_t at : {100u, 20'000u, 40'000u}) bytes[at] = static_cast<char>(~bytes[at]);
         return bytes;
       }(),
       61},
      {"inserted in the middle",
       old_bytes.substr(0, 30'001) + "inserted" + old_bytes.substr(30'001), 63},
      {"removed from the middle", old_bytes.substr(0, 30'001) + old_bytes.substr(30'100), 62},
      {"appended", old_bytes + random_bytes(5 * kBlock, 4), 64},
      {"truncated", old_bytes.substr(0, 40 * kBlock + 5), 40},
      {"blocks reordered", reordered(), 64},
      {"all changed", changed(0, old_bytes.size()), 0},
  };
  TempDir dir;
  write_text_file(dir.path() / "old", old_bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text_file(dir.path() / "new", c.new_bytes);
    const auto index = index_file(dir.path() / "new", kBlock);
    ASSERT_TRUE(index);
    const auto found = find_blocks(*index, dir.path() / "old");
    ASSERT_EQ(found.size(), index->blocks.size());
    std::size_t count = 0;
    for (std::size_t block = 0; block < found.size(); ++block) {
      if (!found[block]) continue;
      ++count;
      EXPECT_EQ(old_bytes.substr(*found[block], kBlock), c.new_bytes.substr(block * kBlock, kBlock))
          << block;
    }
    EXPECT_GE(count, c.least_found);
  }
}

// A scan asked for a least number of blocks ends once the rest of the old file could no longer
// bring them: the blocks at its end, which a whole scan finds, are not looked for.
TEST(Blocks, AScanEndsOnceTooFewBlocksAreLeftToFind) {
  TempDir dir;
  const std::string new_bytes = random_bytes(4096 * kBlock, 6);
  write_text_file(dir.path() / "new", new_bytes);
  write_text_file(dir.path() / "old",
                  random_bytes(6144 * kBlock, 7) + new_bytes.substr(0, 400 * kBlock));
  const auto index = index_file(dir.path() / "new", kBlock);
  ASSERT_TRUE(index);
  const auto count = [](const auto& found) {
    return std::ranges::count_if(found, [](const auto& at) { return at.has_value(); });
  };
  EXPECT_EQ(count(find_blocks(*index, dir.path() / "old")), 400);
  EXPECT_EQ(count(find_blocks(*index, dir.path() / "old", {}, 2048)), 0);
  EXPECT_EQ(count(find_blocks(*index, dir.path() / "old", {}, 400)), 400);

  // Blocks alike (a run of zeros) are all found by one window, however late it comes.
  write_text_file(dir.path() / "new",
                  std::string(2048 * kBlock, '\0') + new_bytes.substr(2048 * kBlock));
  write_text_file(dir.path() / "old", random_bytes(6144 * kBlock, 8) + std::string(kBlock, '\0'));
  const auto alike = index_file(dir.path() / "new", kBlock);
  ASSERT_TRUE(alike);
  EXPECT_EQ(count(find_blocks(*alike, dir.path() / "old", {}, 2048)), 2048);
}

TEST(Blocks, AnOldFileThatCannotBeReadHoldsNothing) {
  TempDir dir;
  write_text_file(dir.path() / "new", random_bytes(8 * kBlock, 5));
  const auto index = index_file(dir.path() / "new", kBlock);
  ASSERT_TRUE(index);
  const auto found = find_blocks(*index, dir.path() / "missing");
  EXPECT_EQ(found, std::vector<std::optional<std::uint64_t>>(8));
}

}  // namespace
}  // namespace velmora
