// One file of a client update: fetched into its part file and hashed as it arrives, resumed where
// an earlier update was cut off, verified, and moved into place. Several run at once; a board
// keeps what they share.
#pragma once

#include "bucket.hpp"
#include "events.hpp"
#include "http.hpp"
#include "sha256.hpp"
#include "update.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A listed object whose local copy is missing or different.
struct Download {
  BucketObject object;
  std::filesystem::path path;
  std::string rel_key;  // what the page shows
  // Written until verified; no other download's, and no listed file or folder.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Download{...} without it
  std::filesystem::path part = {};
};

// What a listed ETag vouches for: the digest of the object's bytes and its hexadecimal digits.
// 64 hexadecimal digits are the SHA-256, compared exactly; 32 are the MD5, as S3-compatible stores
// list an object uploaded in one piece, in either letter case. Anything else is taken for a
// SHA-256, which no bytes give, so the object never verifies.
struct ListedDigest {
  DigestKind kind;
  std::string hex;
};
ListedDigest listed_digest(std::string_view etag);

// Whether the ETag is a store's mark of an object uploaded in parts ("{32 digits}-{parts}"):
// the MD5 of the parts' digests, from which no download can be checked.
bool is_multipart_etag(std::string_view etag);

// Why no download of an object listed with this ETag could be verified, for the publisher; none
// when one can.
std::optional<std::string> why_unverifiable(std::string_view etag);

// Counted up to the largest number rather than wrapped, whatever sizes a listing claims.
std::uint64_t add_up(std::uint64_t sum, std::uint64_t more);

// Beside a part file whose download may be resumed: the object it holds the start of.
std::filesystem::path resume_record(const std::filesystem::path& part);

// The bytes of `download` that its part file already holds and the download will resume from:
// none when it will start afresh.
std::uint64_t resumable_bytes(const Download& download);

// What the transfers of one update share: the running count of bytes and the events that report
// it, in one order; and the first failure, after which every transfer stops, nothing more is
// moved into place and no event is sent.
class Board {
 public:
  Board(Events& events, std::uint64_t total);

  // The step that starts `file`, with `resumed` bytes of it already on disk counted.
  void start(const std::string& file, std::uint64_t resumed);
  // The step after `bytes` more of `file` came in.
  void advance(const std::string& file, std::uint64_t bytes);
  // Keeps `failure` unless another came first.
  void fail(std::string failure);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<std::string> failure() const;
  // Runs `move` (a verified file into place) unless the update has failed; the failure after
  // which nothing moves is then the update's answer already.
  std::expected<void, std::string> settle(
      const std::function<std::expected<void, std::string>()>& move);

 private:
  void step(const std::string& file, std::uint64_t bytes);  // with mutex_ held

  Events& events_;
  mutable std::mutex mutex_;
  Progress progress_;
  std::optional<std::string> failure_;
  std::atomic<bool> failed_ = false;
};

// Downloads one file from `url`: from where its part file stops when the record beside that names
// the same object, else whole. `make_room` readies the file's folder once the page has heard of
// the file. Every failure goes to the board.
void download_file(const Download& download, const std::string& url, Board& board,
                   const http::Limits& limits,
                   const std::function<std::expected<void, std::string>()>& make_room);

}  // namespace velmora
