#include "patch.hpp"

#include "blocks.hpp"
#include "bucket.hpp"
#include "client_files.hpp"
#include "platform.hpp"
#include "sha256.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A run of the new file: copied from the old file where `from` is its place there, else fetched.
struct Run {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> from;
};

// The new file as runs in its order, neighbours of one kind merged: copies that lie one after the
// other in the old file too, and every stretch of blocks it lacks (the short last block with them).
std::vector<Run> runs_of(const BlockIndex& index,
                         const std::vector<std::optional<std::uint64_t>>& found) {
  std::vector<Run> runs;
  const auto add = [&](std::uint64_t at, std::uint64_t length, std::optional<std::uint64_t> from) {
    if (length == 0) return;
    if (!runs.empty()) {
      Run& last = runs.back();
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

std::optional<BlockIndex> fetch_index(const std::string& url, const BlockIndexRef& ref,
                                      std::uint64_t file_size, http::Limits limits) {
  limits.max_body = ref.size;
  if (limits.total.count() == 0) limits.total = http::kAnswerTime;
  auto answer = get_public(url, limits);
  if (!answer || answer->status != 200 || !answer->body || sha256_hex(*answer->body) != ref.sha256)
    return std::nullopt;
  auto index = read_index(*answer->body);
  if (!index || index->file_size != file_size) return std::nullopt;
  return std::move(*index);
}

// How writing the runs went.
enum class Written {
  whole,   // every run is in
  cut,     // a request broke off: the part file holds what came, and may be resumed
  failed,  // the old copy, the store or the disk cannot give the file this way
};

// The runs from `position` on: a cut patch goes on where its part file stops.
std::vector<Run> runs_from(std::vector<Run> runs, std::uint64_t position) {
  std::erase_if(runs, [&](const Run& run) { return run.at + run.length <= position; });
  if (!runs.empty() && runs.front().at < position) {
    Run& first = runs.front();
    const std::uint64_t done = position - first.at;
    first.at = position;
    first.length -= done;
    if (first.from) *first.from += done;
  }
  return runs;
}

// The part file written run by run in the new file's order, hashed as it grows.
class Patch {
 public:
  Patch(const Download& download, const std::string& url, TransferHost& host,
        std::uint64_t& counted, Resumed part)
      : download_(download),
        url_(url),
        host_(host),
        counted_(counted),
        out_(std::move(part.out)),
        digest_(std::move(part.digest)),
        position_(part.bytes) {}

  std::uint64_t position() const { return position_; }

  Written write(const std::vector<Run>& runs, const http::Limits& limits) {
    std::ifstream old(download_.path, std::ios::binary);
    if (!old) return Written::failed;
    for (const Run& run : runs) {
      const Written written = run.from ? copy(old, run) : fetch(run, limits);
      if (written != Written::whole) return written;
      if (!host_.going_on()) return Written::failed;
    }
    return Written::whole;
  }

  std::expected<void, std::string> close() { return out_.close(); }
  std::string hex() { return digest_.hex(); }
  const std::string& why_cut() const { return why_cut_; }

 private:
  Written copy(std::ifstream& old, const Run& run) {
    constexpr std::uint64_t kPiece = 1 << 20;
    std::string piece;
    old.seekg(static_cast<std::streamoff>(run.from.value_or(0)));
    for (std::uint64_t left = run.length; left > 0;) {
      piece.resize(std::min(left, kPiece));
      if (!old.read(piece.data(), static_cast<std::streamsize>(piece.size())) || !add(piece))
        return Written::failed;
      host_.report_received(download_, credit(piece.size()), 0);
      // Copied bytes are the update going on: the link's watch must not take a long copy's quiet
      // for a stalled link.
      static_cast<void>(host_.heard(piece.size()));
      left -= piece.size();
    }
    return Written::whole;
  }

  // One range of the object, which must be the same object as every other range: the first
  // answer's ETag is required of the rest.
  Written fetch(const Run& run, const http::Limits& limits) {
    std::vector<std::string> headers{"Range: bytes=" + std::to_string(run.at) + "-" +
                                     std::to_string(run.at + run.length - 1)};
    if (etag_) headers.push_back("If-Match: " + *etag_);
    std::uint64_t received = 0;
    bool refused = false;
    auto streamed = http::get_stream(
        url_, headers,
        [&](const http::Head& head) {
          const auto etag = head.field("etag");
          refused = head.status != 206 || !etag || (etag_ && *etag != *etag_);
          if (refused) return false;
          etag_ = *etag;
          return host_.going_on();
        },
        [&](std::string_view chunk) {
          if (!host_.going_on()) return false;
          received += chunk.size();
          if (received > run.length || !add(chunk)) {
            refused = true;
            return false;
          }
          report(chunk.size());
          return host_.heard(chunk.size()) != LinkVerdict::stalled;
        },
        limits);
    flush_report();
    if (refused) return Written::failed;
    if (!streamed)
      why_cut_ = streamed.error();
    else if (!streamed->body)
      why_cut_ = streamed->body.error();
    else if (received != run.length)
      why_cut_ = "the range came short";
    else
      return Written::whole;
    return Written::cut;
  }

  bool add(std::string_view bytes) {
    digest_.add(bytes);
    return out_.write(bytes).has_value();
  }

  // The file's bytes now in the part file count towards the bar, never past the file's size.
  std::uint64_t credit(std::uint64_t bytes) {
    position_ += bytes;
    const std::uint64_t credited = std::min(position_, download_.object.size);
    const std::uint64_t more = credited > counted_ ? credited - counted_ : 0;
    counted_ = std::max(counted_, credited);
    return more;
  }

  // Fetched bytes reach the page about ten times a second, as a whole download's do.
  void report(std::uint64_t bytes) {
    unreported_counted_ += credit(bytes);
    unreported_arrived_ += bytes;
    if (Clock::now() - last_report_ >= std::chrono::milliseconds(100)) flush_report();
  }

  void flush_report() {
    if (unreported_arrived_ > 0)
      host_.report_received(download_, unreported_counted_, unreported_arrived_);
    unreported_counted_ = 0;
    unreported_arrived_ = 0;
    last_report_ = Clock::now();
  }

  const Download& download_;
  const std::string& url_;
  TransferHost& host_;
  std::uint64_t& counted_;
  platform::FileWriter out_;
  Digest digest_;
  std::optional<std::string> etag_;
  std::uint64_t position_;
  std::string why_cut_;
  std::uint64_t unreported_counted_ = 0;
  std::uint64_t unreported_arrived_ = 0;
  Clock::time_point last_report_ = Clock::now();
};

bool has_old_copy(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

void remove_part(const Download& download) {
  std::error_code ignored;
  fs::remove(download.part, ignored);
  fs::remove(resume_record(download.part), ignored);
}

// The part file to go on from: a cut patch's, else a new one with its record.
std::optional<Resumed> part_to_write(const Download& download) {
  if (auto resumed = reopen_part(download)) return resumed;
  std::error_code ignored;
  fs::remove_all(download.part, ignored);
  fs::remove_all(resume_record(download.part), ignored);
  auto out = platform::FileWriter::create(download.part);
  if (!out) return std::nullopt;
  write_record(download, download.object.etag);
  return Resumed{std::move(*out), Digest(DigestKind::sha256), 0, download.object.etag};
}

// One go at the runs from where the part file stops.
Written patch_once(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted, const std::vector<Run>& runs,
                   std::string& why_cut) {
  auto part = part_to_write(download);
  if (!part) return Written::failed;
  Patch patch(download, url, host, counted, std::move(*part));
  const Written written = patch.write(runs_from(runs, patch.position()), limits);
  const bool closed = patch.close().has_value();
  if (written == Written::cut && closed) {
    why_cut = patch.why_cut();
    return Written::cut;
  }
  if (written != Written::whole || !closed || patch.hex() != download.object.etag) {
    remove_part(download);
    return Written::failed;
  }
  return Written::whole;
}

}  // namespace

Patched patch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted) {
  if (!download.blocks || !has_old_copy(download.path)) return Patched::whole;
  const auto index = fetch_index(url + ".blocks", *download.blocks, download.object.size, limits);
  if (!index) return Patched::whole;
  const auto found = find_blocks(*index, download.path, limits.stop);
  host.watch_afresh();
  std::uint64_t kept = 0;
  for (const auto& place : found) kept += place ? index->block_size : 0;
  // Below half the file kept, ranges would cost more than the bytes they save.
  if (kept * 2 < download.object.size || !host.going_on()) return Patched::whole;

  const std::vector<Run> runs = runs_of(*index, found);
  const std::uint64_t on_disk = resumable_bytes(download);
  host.report_start(download, on_disk > counted ? on_disk - counted : 0);
  counted = std::max(counted, on_disk);
  if (auto made = host.make_room(download); !made) {
    host.fail(std::move(made.error()));
    return Patched::ended;
  }
  for (int tries = 1;; ++tries) {
    std::string why_cut;
    const Written written = patch_once(download, url, limits, host, counted, runs, why_cut);
    if (!host.going_on()) return Patched::ended;
    if (written == Written::failed) return Patched::whole;
    if (written == Written::whole) break;
    if (tries == kFetchTries || !host.pause_before_try(tries, std::nullopt)) {
      host.fail({ErrorKind::unreachable, url + ": " + std::move(why_cut)});
      return Patched::ended;
    }
  }
  if (auto moved = host.move_into_place(download); !moved) {
    host.fail(std::move(moved.error()));
    return Patched::ended;
  }
  std::error_code ignored;
  fs::remove(resume_record(download.part), ignored);
  return Patched::installed;
}

}  // namespace velmora
