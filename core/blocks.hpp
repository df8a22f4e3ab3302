// The blocks of a large file as its block index names them, and what an old copy of the file
// already holds of them: a patch fetches only the rest. Each block has a weak checksum that can be
// rolled along a file a byte at a time, so that a block is found wherever data inserted or removed
// before it has moved it, and a strong one, part of its SHA-256, that confirms a weak match. The
// whole file's SHA-256 from the signed release stays the verdict: a block wrongly taken for
// another only fails that check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Files from this size on get a block index.
inline constexpr std::uint64_t kBlockIndexFrom = std::uint64_t{16} << 20;

// The size of the blocks that velmora-publish indexes files in.
inline constexpr std::uint32_t kBlockSize = 4096;

// The bytes of a block's SHA-256 that the index keeps.
inline constexpr std::size_t kStrongSumBytes = 8;

struct BlockSums {
  std::uint32_t weak = 0;
  std::array<unsigned char, kStrongSumBytes> strong{};
  bool operator==(const BlockSums&) const = default;
};

struct BlockIndex {
  std::uint32_t block_size = 0;
  std::uint64_t file_size = 0;
  std::vector<BlockSums> blocks;  // every block but a short last one, which is always fetched
  bool operator==(const BlockIndex&) const = default;
};

// The weak checksum of a block (rsync's: the sums of its bytes and of their running sums, 16 bits
// each), rolled one byte along: out goes `out`, in comes `in`.
class RollingSum {
 public:
  explicit RollingSum(std::string_view block);
  void roll(unsigned char out, unsigned char in);
  std::uint32_t value() const { return a_ | (b_ << 16); }

 private:
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
  std::uint32_t length_;
};

BlockSums block_sums(std::string_view block);

// The index of the file's bytes in blocks of `block_size`; errors read "{file}: {reason}".
std::expected<BlockIndex, std::string> index_file(const std::filesystem::path& file,
                                                  std::uint32_t block_size);

// The index as its object holds it, and back; a text that is no such index is refused.
std::string index_bytes(const BlockIndex& index);
std::expected<BlockIndex, std::string> read_index(std::string_view bytes);

// For each block of the index, where the old file holds it (a place found), or none. Reads the
// file once, in segments on every core at once; ends early, with what was found so far, once
// `stop` is asked for, or once the rest of the file could no longer bring the blocks found to
// `wanted`. The file is read as it is named: the caller checks that it is a regular file.
std::vector<std::optional<std::uint64_t>> find_blocks(const BlockIndex& index,
                                                      const std::filesystem::path& old_file,
                                                      const std::stop_token& stop = {},
                                                      std::uint64_t wanted = 0);

// A stretch of the new file: copied from the old file where `from` is its place there, else
// fetched.
struct BlockRun {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> from;
  bool operator==(const BlockRun&) const = default;
};

// The new file as runs in its order, neighbours of one kind merged: copies that lie one after the
// other in the old file too, and every stretch of blocks it lacks (the short last block with them).
std::vector<BlockRun> runs_of(const BlockIndex& index,
                              const std::vector<std::optional<std::uint64_t>>& found);

// The bytes of the runs that are fetched, of those from `position` of the new file on.
std::uint64_t fetched_bytes(const std::vector<BlockRun>& runs, std::uint64_t position = 0);

}  // namespace velmora
