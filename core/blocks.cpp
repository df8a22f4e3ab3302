#include "blocks.hpp"

#include "platform.hpp"
#include "sha256.hpp"
#include "tasks.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace velmora {

namespace {

constexpr std::string_view kMagic = "velmora-blocks 1\n";
constexpr std::uint32_t kLeastBlock = 512;
constexpr std::uint32_t kLargestBlock = 16 << 20;
constexpr std::size_t kSumBytes = 4 + kStrongSumBytes;

std::array<unsigned char, kStrongSumBytes> strong_sum(std::string_view block) {
  const std::string hex = sha256_hex(block);
  std::array<unsigned char, kStrongSumBytes> sum{};
  for (std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return sum;
}

template <class T>
void put_little_endian(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <class T>
T get_little_endian(std::string_view bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>(value << 8 | static_cast<unsigned char>(bytes[i]));
  return value;
}

// The most blocks of the index that share both sums (the same bytes, most likely: a run of zeros).
std::uint64_t most_alike(std::vector<BlockSums> blocks) {
  const auto order = [](const BlockSums& one, const BlockSums& other) {
    return std::tie(one.weak, one.strong) < std::tie(other.weak, other.strong);
  };
  std::ranges::sort(blocks, order);
  std::uint64_t most = blocks.empty() ? 0 : 1;
  std::uint64_t run = 1;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    run = blocks[i] == blocks[i - 1] ? run + 1 : 1;
    most = std::max(most, run);
  }
  return most;
}

// The index as the scans look it up, and what they found, shared by the scans of an old file's
// segments: where each block was found first and how many were, and the bytes each scan has left.
class Lookup {
 public:
  Lookup(const BlockIndex& index, std::size_t segments)
      : index_(index),
        filter_(std::size_t{1} << (kFilterBits - 6)),
        most_alike_(most_alike(index.blocks)),
        at_(index.blocks.size()),
        left_(segments) {
    for (std::size_t i = 0; i < index.blocks.size(); ++i) {
      const std::uint32_t weak = index.blocks[i].weak;
      by_weak_.emplace(weak, i);
      filter_[filter_slot(weak) >> 6] |= std::uint64_t{1} << (filter_slot(weak) & 63);
      at_[i].store(kNowhere, std::memory_order_relaxed);
    }
  }

  std::uint32_t block_size() const { return index_.block_size; }

  // Takes the window at `offset` for every block not found yet that it is; whether it was one.
  bool take(std::string_view window, std::uint32_t weak, std::uint64_t offset) {
    const std::uint32_t slot = filter_slot(weak);
    if ((filter_[slot >> 6] & (std::uint64_t{1} << (slot & 63))) == 0) return false;
    const auto [first, last] = by_weak_.equal_range(weak);
    std::optional<std::array<unsigned char, kStrongSumBytes>> strong;
    bool taken = false;
    for (auto each = first; each != last; ++each) {
      std::atomic<std::uint64_t>& at = at_[each->second];
      if (at.load(std::memory_order_relaxed) != kNowhere) continue;
      if (!strong) strong = strong_sum(window);
      if (*strong != index_.blocks[each->second].strong) continue;
      std::uint64_t nowhere = kNowhere;
      if (at.compare_exchange_strong(nowhere, offset, std::memory_order_relaxed))
        found_.fetch_add(1, std::memory_order_relaxed);
      taken = true;
    }
    return taken;
  }

  void set_left(std::size_t segment, std::uint64_t bytes) {
    left_[segment].store(bytes, std::memory_order_relaxed);
  }

  // Whether `wanted` blocks may still be found: each match takes a block's bytes of what the scans
  // have left, and stands for at most as many blocks as share both sums.
  bool may_reach(std::uint64_t wanted) const {
    const std::uint64_t found = found_.load(std::memory_order_relaxed);
    if (found >= wanted) return true;
    std::uint64_t left = 0;
    for (const auto& bytes : left_) left += bytes.load(std::memory_order_relaxed);
    return found + (left / index_.block_size) * most_alike_ >= wanted;
  }

  std::vector<std::optional<std::uint64_t>> places() const {
    std::vector<std::optional<std::uint64_t>> places(at_.size());
    for (std::size_t i = 0; i < at_.size(); ++i)
      if (const std::uint64_t at = at_[i].load(std::memory_order_relaxed); at != kNowhere)
        places[i] = at;
    return places;
  }

 private:
  // A bit per slot of weak sums, set for the index's: most windows of an old copy that matches
  // nothing are turned away by one bit, rather than a lookup in the index's map.
  static constexpr unsigned kFilterBits = 24;
  static std::uint32_t filter_slot(std::uint32_t weak) {
    return (weak * 2654435761u) >> (32 - kFilterBits);
  }
  static constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

  const BlockIndex& index_;
  std::unordered_multimap<std::uint32_t, std::size_t> by_weak_;
  std::vector<std::uint64_t> filter_;
  const std::uint64_t most_alike_;
  std::vector<std::atomic<std::uint64_t>> at_;
  std::atomic<std::uint64_t> found_ = 0;
  std::vector<std::atomic<std::uint64_t>> left_;  // by segment
};

// The scan of one segment of the old file: a window the size of a block rolls along it, and a
// block is taken where both its sums match. After a match the window jumps a block ahead, as the
// next block of the new file most likely follows it there too. The windows start in the segment,
// and its last ones reach a block short of its end into the next.
class SegmentScan {
 public:
  SegmentScan(Lookup& lookup, std::uint64_t start, std::uint64_t end)
      : lookup_(lookup), size_(lookup.block_size()), base_(start), position_(start), end_(end) {}

  // The bytes of the file that the scan needs, from `start`: up to a block past the segment.
  std::uint64_t bytes_to_read(std::uint64_t file_size) const {
    return std::min(file_size, end_ + size_ - 1) - base_;
  }
  std::uint64_t left() const { return end_ > position_ ? end_ - position_ : 0; }

  void add(std::string_view piece) {
    buffer_.append(piece);
    scan();
    const std::uint64_t used = std::min<std::uint64_t>(position_ - base_, buffer_.size());
    buffer_.erase(0, used);
    base_ += used;
  }

 private:
  void scan() {
    while (position_ < end_ && position_ - base_ + size_ <= buffer_.size()) {
      const std::string_view window(buffer_.data() + (position_ - base_), size_);
      if (!sum_) sum_.emplace(window);
      if (lookup_.take(window, sum_->value(), position_)) {
        position_ += size_;
        sum_.reset();
        continue;
      }
      // The next byte in comes after the window; until it is here, the sum waits.
      if (position_ - base_ + size_ >= buffer_.size()) return;
      sum_->roll(static_cast<unsigned char>(window.front()),
                 static_cast<unsigned char>(buffer_[position_ - base_ + size_]));
      ++position_;
    }
  }

  Lookup& lookup_;
  const std::uint32_t size_;
  std::string buffer_;  // the file's bytes from `base_` on
  std::uint64_t base_;
  std::uint64_t position_;  // of the window, in the file
  const std::uint64_t end_;
  std::optional<RollingSum> sum_;
};

// Scans of at least this much of an old file each: a smaller one costs more to start than it saves.
constexpr std::uint64_t kLeastSegment = std::uint64_t{64} << 20;
constexpr std::size_t kReadPiece = 1 << 20;

// Scans the segment from `start` to `end`, reading the file itself; ends early at `ended`, and
// ends the others once too few blocks are left to find.
void scan_segment(const std::filesystem::path& old_file, std::uint64_t file_size, Lookup& lookup,
                  std::size_t segment, std::uint64_t start, std::uint64_t end, std::uint64_t wanted,
                  std::stop_source& ended) {
  SegmentScan scan(lookup, start, end);
  std::ifstream in(old_file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::string piece;
  for (std::uint64_t left = scan.bytes_to_read(file_size);
       left > 0 && in && !ended.stop_requested();) {
    piece.resize(std::min<std::uint64_t>(left, kReadPiece));
    if (!in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) break;
    scan.add(piece);
    left -= piece.size();
    lookup.set_left(segment, scan.left());
    if (!lookup.may_reach(wanted)) ended.request_stop();
  }
  lookup.set_left(segment, 0);
}

}  // namespace

RollingSum::RollingSum(std::string_view block) : length_(static_cast<std::uint32_t>(block.size())) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    a_ += byte;
    b_ += static_cast<std::uint32_t>(block.size() - i) * byte;
  }
  a_ &= 0xffff;
  b_ &= 0xffff;
}

void RollingSum::roll(unsigned char out, unsigned char in) {
  a_ = (a_ - out + in) & 0xffff;
  b_ = (b_ - length_ * out + a_) & 0xffff;
}

BlockSums block_sums(std::string_view block) {
  return {RollingSum(block).value(), strong_sum(block)};
}

std::expected<BlockIndex, std::string> index_file(const std::filesystem::path& file,
                                                  std::uint32_t block_size) {
  BlockIndex index{block_size, 0, {}};
  std::string pending;
  auto read = platform::read_pieces(file, [&](std::string_view piece) {
    index.file_size += piece.size();
    pending.append(piece);
    std::size_t used = 0;
    for (; pending.size() - used >= block_size; used += block_size)
      index.blocks.push_back(block_sums(std::string_view(pending).substr(used, block_size)));
    pending.erase(0, used);
  });
  if (!read) return std::unexpected(read.error());
  return index;
}

std::string index_bytes(const BlockIndex& index) {
  std::string bytes(kMagic);
  put_little_endian(bytes, index.block_size);
  put_little_endian(bytes, index.file_size);
  put_little_endian(bytes, static_cast<std::uint64_t>(index.blocks.size()));
  for (const BlockSums& sums : index.blocks) {
    put_little_endian(bytes, sums.weak);
    bytes.append(reinterpret_cast<const char*>(sums.strong.data()), sums.strong.size());
  }
  return bytes;
}

std::expected<BlockIndex, std::string> read_index(std::string_view bytes) {
  constexpr std::size_t kHead = kMagic.size() + 4 + 8 + 8;
  if (bytes.size() < kHead || !bytes.starts_with(kMagic))
    return std::unexpected(std::string("not a block index"));
  BlockIndex index;
  bytes.remove_prefix(kMagic.size());
  index.block_size = get_little_endian<std::uint32_t>(bytes);
  index.file_size = get_little_endian<std::uint64_t>(bytes.substr(4));
  const auto count = get_little_endian<std::uint64_t>(bytes.substr(12));
  bytes.remove_prefix(20);
  if (index.block_size < kLeastBlock || index.block_size > kLargestBlock)
    return std::unexpected("a block size of " + std::to_string(index.block_size) + " bytes");
  if (count != index.file_size / index.block_size || bytes.size() / kSumBytes != count ||
      bytes.size() % kSumBytes != 0)
    return std::unexpected(std::string("the blocks do not add up to the file"));
  index.blocks.reserve(count);
  for (; !bytes.empty(); bytes.remove_prefix(kSumBytes)) {
    BlockSums sums;
    sums.weak = get_little_endian<std::uint32_t>(bytes);
    std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()) + 4, kStrongSumBytes,
                sums.strong.begin());
    index.blocks.push_back(sums);
  }
  return index;
}

std::vector<std::optional<std::uint64_t>> find_blocks(const BlockIndex& index,
                                                      const std::filesystem::path& old_file,
                                                      const std::stop_token& stop,
                                                      std::uint64_t wanted) {
  std::error_code error;
  const std::uint64_t file_size = std::filesystem::file_size(old_file, error);
  if (error || index.block_size == 0 || index.blocks.empty())
    return std::vector<std::optional<std::uint64_t>>(index.blocks.size());
  // One scan per core, over segments of the file, each reading its own: the rolling sum and the
  // lookups cost a core more than the reading.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t segments = std::clamp<std::uint64_t>(file_size / kLeastSegment, 1, cores);
  Lookup lookup(index, segments);
  const std::uint64_t step = (file_size + segments - 1) / segments;
  for (std::size_t i = 0; i < segments; ++i)
    lookup.set_left(i, std::min(file_size, (i + 1) * step) - std::min(file_size, i * step));
  std::stop_source ended;
  const std::stop_callback stopped(stop, [&] { ended.request_stop(); });
  std::atomic<std::size_t> next = 0;
  run_together(segments, [&] {
    for (std::size_t i; (i = next++) < segments;) {
      const std::uint64_t start = std::min(file_size, i * step);
      const std::uint64_t end = std::min(file_size, start + step);
      try {
        scan_segment(old_file, file_size, lookup, i, start, end, wanted, ended);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): what was found stands
        lookup.set_left(i, 0);
      }
    }
  });
  return lookup.places();
}

std::vector<BlockRun> runs_of(const BlockIndex& index,
                              const std::vector<std::optional<std::uint64_t>>& found) {
  std::vector<BlockRun> runs;
  const auto add = [&](std::uint64_t at, std::uint64_t length, std::optional<std::uint64_t> from) {
    if (length == 0) return;
    if (!runs.empty()) {
      BlockRun& last = runs.back();
      const bool both_fetched = !last.from && !from;
      const bool both_copied = last.from && from && *last.from + last.length == *from;
      if (both_fetched || both_copied) {
        last.length += length;
        return;
      }
    }
    runs.push_back({at, length, from});
  };
  for (std::size_t block = 0; block < found.size(); ++block)
    add(block * index.block_size, index.block_size, found[block]);
  const std::uint64_t whole_blocks = found.size() * std::uint64_t{index.block_size};
  add(whole_blocks, index.file_size - whole_blocks, std::nullopt);
  return runs;
}

std::uint64_t fetched_bytes(const std::vector<BlockRun>& runs, std::uint64_t position) {
  std::uint64_t bytes = 0;
  for (const BlockRun& run : runs)
    if (!run.from && run.at + run.length > position)
      bytes += run.at + run.length - std::max(run.at, position);
  return bytes;
}

}  // namespace velmora
