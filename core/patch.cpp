#include "patch.hpp"

#include "blocks.hpp"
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
  auto answer = http::send({.method = http::Method::get,
                            .url = url,
                            .headers = {},
                            .body = {},
                            .redirects = http::Redirects::any_origin},
                           limits);
  if (!answer || answer->status != 200 || !answer->body || sha256_hex(*answer->body) != ref.sha256)
    return std::nullopt;
  auto index = read_index(*answer->body);
  if (!index || index->file_size != file_size) return std::nullopt;
  return std::move(*index);
}

// The part file written run by run in the new file's order, hashed as it grows.
class Patch {
 public:
  Patch(const Download& download, const std::string& url, TransferHost& host,
        std::uint64_t& counted, platform::FileWriter out)
      : download_(download), url_(url), host_(host), counted_(counted), out_(std::move(out)) {}

  // Whether every run went in; false when the update ends or the patch failed.
  bool write(const std::vector<Run>& runs, const http::Limits& limits) {
    std::ifstream old(download_.path, std::ios::binary);
    if (!old) return false;
    for (const Run& run : runs)
      if (!(run.from ? copy(old, run) : fetch(run, limits)) || !host_.going_on()) return false;
    return true;
  }

  std::expected<void, std::string> close() { return out_.close(); }
  std::string hex() { return digest_.hex(); }

 private:
  bool copy(std::ifstream& old, const Run& run) {
    constexpr std::uint64_t kPiece = 1 << 20;
    std::string piece;
    old.seekg(static_cast<std::streamoff>(*run.from));
    for (std::uint64_t left = run.length; left > 0;) {
      piece.resize(std::min(left, kPiece));
      if (!old.read(piece.data(), static_cast<std::streamsize>(piece.size()))) return false;
      if (!add(piece)) return false;
      host_.report_received(download_, credit(piece.size()), 0);
      left -= piece.size();
    }
    return true;
  }

  // One range of the object, which must be the same object as every other range: the first
  // answer's ETag is required of the rest.
  bool fetch(const Run& run, const http::Limits& limits) {
    std::vector<std::string> headers{"Range: bytes=" + std::to_string(run.at) + "-" +
                                     std::to_string(run.at + run.length - 1)};
    if (etag_) headers.push_back("If-Match: " + *etag_);
    std::uint64_t received = 0;
    bool broken = false;
    auto streamed = http::get_stream(
        url_, headers,
        [&](const http::Head& head) {
          const auto etag = head.field("etag");
          if (head.status != 206 || !etag || (etag_ && *etag != *etag_)) return false;
          etag_ = *etag;
          return host_.going_on();
        },
        [&](std::string_view chunk) {
          if (!host_.going_on()) return false;
          received += chunk.size();
          if (received > run.length || !add(chunk)) {
            broken = true;
            return false;
          }
          report(chunk.size());
          return host_.heard(chunk.size()) != LinkVerdict::stalled;
        },
        limits);
    flush_report();
    return streamed && streamed->body && !broken && received == run.length;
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
  Sha256 digest_;
  std::optional<std::string> etag_;
  std::uint64_t position_ = 0;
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
}

}  // namespace

Patched patch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted) {
  if (!download.blocks || resumable_bytes(download) > 0 || !has_old_copy(download.path))
    return Patched::whole;
  const auto index = fetch_index(url + ".blocks", *download.blocks, download.object.size, limits);
  if (!index) return Patched::whole;
  const auto found = find_blocks(*index, download.path, limits.stop);
  std::uint64_t kept = 0;
  for (const auto& place : found) kept += place ? index->block_size : 0;
  // Below half the file kept, ranges would cost more than the bytes they save.
  if (kept * 2 < download.object.size || !host.going_on()) return Patched::whole;

  host.report_start(download, 0);
  if (auto made = host.make_room(download); !made) {
    host.fail(std::move(made.error()));
    return Patched::ended;
  }
  std::error_code ignored;
  fs::remove_all(download.part, ignored);
  fs::remove_all(resume_record(download.part), ignored);
  auto out = platform::FileWriter::create(download.part);
  if (!out) return Patched::whole;
  Patch patch(download, url, host, counted, std::move(*out));
  const bool written = patch.write(runs_of(*index, found), limits);
  const bool closed = patch.close().has_value();
  if (!host.going_on()) {
    remove_part(download);
    return Patched::ended;
  }
  if (!written || !closed || patch.hex() != download.object.etag) {
    remove_part(download);
    return Patched::whole;
  }
  if (auto moved = host.move_into_place(download); !moved) {
    host.fail(std::move(moved.error()));
    return Patched::ended;
  }
  return Patched::installed;
}

}  // namespace velmora
