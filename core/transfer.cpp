#include "transfer.hpp"

#include "client_files.hpp"

#include "json.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A body may run past its listed size, since the listing only feeds the progress, but not
// without end: one this far past it cannot be the listed object, and would only fill the disk.
constexpr std::uint64_t kOverrun = 64 << 20;

// A received chunk, for progress, is the body's next 16 MiB, or what has come in within 100 ms when
// that is less: on a fast link the size bounds the number of events, on a slow one the interval
// does, so the page gets at most about ten steps a second below 160 MiB/s and 64 per GiB above
// it. The page drawing a step per 256 KiB made a download two to three times slower on two cores
// (bench/run, benchmark 4). The bytes themselves are hashed and written as they arrive, so that
// the transfer never waits for a whole chunk to be hashed.
constexpr std::uint64_t kChunkBytes = 16 << 20;
constexpr std::chrono::milliseconds kChunkTime{100};

// Smaller files are fetched again whole: a record for each would cost more than the bytes saved.
constexpr std::uint64_t kResumeFrom = 1 << 20;
constexpr std::uint64_t kRecordBytes = 64 << 10;

// The ETag goes back to the site in If-Range as it was listed, so it must be a header's plain
// text: visible ASCII without a quotation mark.
bool fits_a_header(std::string_view etag) {
  return !etag.empty() &&
         std::ranges::all_of(etag, [](char ch) { return ch > ' ' && ch < 0x7f && ch != '"'; });
}

// A store that keeps an object's SHA-256 beside it (S3 and its kin, when the publisher asked for
// one) sends it with a whole object's answer when the request asks for it, base64-encoded.
constexpr std::string_view kChecksumMode = "x-amz-checksum-mode: ENABLED";
constexpr std::string_view kChecksumField = "x-amz-checksum-sha256";
constexpr std::size_t kSha256Bytes = 32;

// The SHA-256 that the answer vouches for, as hexadecimal digits; none when it names none. A
// value that is no whole SHA-256 (a checksum of parts, "…-N") vouches for nothing.
std::optional<std::string> answered_sha256(const http::Head& head) {
  const auto value = head.field(kChecksumField);
  if (!value) return std::nullopt;
  const auto bytes = decode_base64(*value);
  if (!bytes || bytes->size() != kSha256Bytes) return std::nullopt;
  return lower_hex(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
}

bool resumable(const BucketObject& object) {
  return object.size >= kResumeFrom && fits_a_header(object.etag);
}

// The record names the object and the ETag that the store answered its bytes with, which a range
// of the rest must carry: the listed one, unless the store's differs (a signed release's digest
// is no ETag of the store's).
std::string record_text(const BucketObject& object, const std::string& validator) {
  OrderedJson record = {{"key", object.key}, {"etag", object.etag}, {"size", object.size}};
  if (validator != object.etag) record["validator"] = validator;
  return compact(record);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

void write_record(const Download& download, const std::string& validator) {
  // Written beside and renamed over, so that a record is never seen half-written and one that is
  // replaced never goes missing. Not flushed to disk: a record lost in a crash costs only the
  // resumption.
  const fs::path record = resume_record(download.part);
  fs::path written = record;
  written += ".new";
  remove_quietly(written);
  auto out = platform::FileWriter::create(written);
  if (out && out->write(record_text(download.object, validator)) && out->close() &&
      platform::rename_file(written, record))
    return;
  remove_quietly(written);
  remove_quietly(record);
}

namespace {

// The ETag that a range of the rest must carry, when the record beside the part file names this
// very object.
std::optional<std::string> recorded_validator(const Download& download) {
  if (!resumable(download.object)) return std::nullopt;
  const auto record = platform::read_file(resume_record(download.part), kRecordBytes);
  if (!record) return std::nullopt;
  if (*record == record_text(download.object, download.object.etag)) return download.object.etag;
  const auto json = parse_json(*record);
  if (!json || !json->is_object() || !json->contains("validator")) return std::nullopt;
  auto validator = read_text((*json)["validator"]);
  if (!validator || !fits_a_header(*validator) ||
      *record != record_text(download.object, *validator))
    return std::nullopt;
  return std::move(*validator);
}

}  // namespace

std::optional<Resumed> reopen_part(const Download& download) {
  auto validator = recorded_validator(download);
  if (!validator) return std::nullopt;
  Digest digest(listed_digest(download.object.etag).kind);
  std::uint64_t bytes = 0;
  auto out = platform::FileWriter::append(download.part, [&](std::string_view piece) {
    digest.add(piece);
    bytes += piece.size();
  });
  // A part as long as the object or longer is no start of it that a range could complete.
  if (!out || bytes == 0 || bytes >= download.object.size) return std::nullopt;
  return Resumed{std::move(*out), std::move(digest), bytes, std::move(*validator)};
}

namespace {

enum class Ending {
  verified,  // and moved into place
  damaged,   // the bytes did not match the listing; the part file is gone
  again,     // the resumption failed to give the object: fetch it whole
  gave_way,  // to the other transfers of a starving link
};

// A failed request, and whether trying again may bring the file.
struct Failed {
  Error error;
  bool transient = false;
  std::optional<std::chrono::seconds> retry_after = std::nullopt;  // as the site asked
};

using Attempt = std::expected<Ending, Failed>;

// One request for the file, into its part file: from the start, or after the bytes of a part
// file resumed. The bytes of the file that the host has heard of are counted once, however many
// requests it takes.
class Transfer {
 public:
  Transfer(const Download& download, const std::string& url, TransferHost& host,
           std::uint64_t& counted, std::optional<Resumed> resumed)
      : download_(download),
        url_(url),
        host_(host),
        counted_(counted),
        listed_(listed_digest(download.object.etag)),
        digest_(listed_.kind) {
    if (resumed) {
      out_.emplace(std::move(resumed->out));
      digest_ = std::move(resumed->digest);
      position_ = resumed->bytes;
      validator_ = std::move(resumed->validator);
      resuming_ = true;
    }
  }

  Attempt run(const http::Limits& limits) {
    auto streamed = http::get_stream(
        url_, request_headers(), [this](const http::Head& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_chunk(chunk); }, limits);
    if (refused_) return Ending::again;
    // What came in before the end, or before the body broke off, is the last chunk.
    if (streamed) end_chunk();
    if (gave_way_) return Ending::gave_way;
    if (failure_) return std::unexpected(*failure_);
    if (!streamed) return lost(streamed.error());
    if (!streamed->body) return lost(streamed->body.error());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): open since on_head, or failure_ is set
    if (auto closed = out_->close(); !closed)
      return std::unexpected(Failed{{ErrorKind::file_system, closed.error()}});
    return verify_and_move();
  }

 private:
  std::vector<std::string> request_headers() const {
    std::vector<std::string> headers{std::string(kChecksumMode)};
    if (resuming_) {
      headers.push_back("Range: bytes=" + std::to_string(position_) + "-");
      headers.push_back("If-Range: \"" + validator_ + "\"");
    }
    return headers;
  }

  // The connection lost, or the body cut short: another request may well bring the file.
  Attempt lost(const std::string& why) const {
    return std::unexpected(Failed{{ErrorKind::unreachable, url_ + ": " + why}, true});
  }

  // The rest of the object that the part file holds the start of: a store that ignores If-Range
  // answers a range of whatever the object is now, and says so only in its ETag.
  bool is_the_rest(const http::Head& head) const {
    const auto etag = head.field("etag");
    return head.status == 206 && (!etag || unquoted_etag(*etag) == validator_);
  }

  bool on_head(const http::Head& head) {
    if (!host_.going_on()) return false;
    const long status = head.status;
    if (resuming_ && is_the_rest(head)) return true;
    if (resuming_ && status != 200) {
      refused_ = true;
      return false;
    }
    // A site that ignores the range, or whose object changed, sends it whole.
    resuming_ = false;
    if (auto failed = http::status_failure(status)) {
      failure_.emplace(Error{ErrorKind::refused, url_ + ": " + *failed}, may_pass(status),
                       retry_after(head));
      return false;
    }
    // Only a whole object's answer carries the whole object's checksum.
    answered_sha256_ = answered_sha256(head);
    const auto etag = head.field("etag");
    validator_ =
        etag && fits_a_header(unquoted_etag(*etag)) ? unquoted_etag(*etag) : download_.object.etag;
    return start_afresh();
  }

  // Whatever stands at the part path (an old part file, a link, a FIFO, a folder) goes, and is
  // never opened: a part file is new, or one the record vouched for.
  bool start_afresh() {
    out_.reset();
    digest_ = Digest(listed_.kind);
    second_sha256_.reset();
    if (answered_sha256_ && listed_.kind != DigestKind::sha256) second_sha256_.emplace();
    position_ = 0;
    std::error_code ignored;
    fs::remove_all(download_.part, ignored);
    fs::remove_all(resume_record(download_.part), ignored);
    auto created = platform::FileWriter::create(download_.part);
    if (!created) return stop_with(ErrorKind::file_system, created.error());
    out_.emplace(std::move(*created));
    if (resumable(download_.object)) write_record(download_, validator_);
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (!host_.going_on()) return false;
    if (chunk.empty()) return true;
    switch (host_.heard(chunk.size())) {
      case LinkVerdict::go_on:
        break;
      case LinkVerdict::give_way:
        gave_way_ = true;
        return false;
      case LinkVerdict::stalled:
        failure_ = Failed{{ErrorKind::unreachable, url_ + ": " + host_.stall_text()}, true};
        return false;
    }
    position_ += chunk.size();
    unreported_arrived_ += chunk.size();
    if (position_ > add_up(download_.object.size, kOverrun)) {
      out_.reset();
      remove_part();
      return stop_with(ErrorKind::damaged, url_ + " came damaged: try again.");
    }
    digest_.add(chunk);
    if (second_sha256_) second_sha256_->add(chunk);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the body comes after on_head opened it
    if (auto written = out_->write(chunk); !written)
      return stop_with(ErrorKind::file_system, written.error());
    // Never more than the file's share of the bar, whatever a site sends, or however much of a
    // failed patch's file comes again.
    if (const std::uint64_t credited = std::min(position_, bytes_to_download(download_));
        credited > counted_) {
      unreported_ += credited - counted_;
      counted_ = credited;
    }
    if (unreported_ >= kChunkBytes || Clock::now() - chunk_start_ >= kChunkTime) end_chunk();
    return true;
  }

  // Bytes that only make up for a failed request's add nothing to the count, yet they still make
  // a step: the page hears that the download goes on, and how fast.
  void end_chunk() {
    if (unreported_arrived_ > 0) host_.report_received(download_, unreported_, unreported_arrived_);
    unreported_ = 0;
    unreported_arrived_ = 0;
    chunk_start_ = Clock::now();
  }

  // Ends the request from inside it, for good: the answer's handlers return what this does.
  bool stop_with(ErrorKind kind, std::string text) {
    failure_ = Failed{{kind, std::move(text)}};
    return false;
  }

  void remove_part() const {
    remove_quietly(download_.part);
    remove_quietly(resume_record(download_.part));
  }

  // Whether the bytes are those that the listing, and the answer when it names a SHA-256, vouch
  // for.
  bool bytes_match() {
    const std::string hex = digest_.hex();
    if (hex != listed_.hex) return false;
    if (!answered_sha256_) return true;
    return (second_sha256_ ? second_sha256_->hex() : hex) == *answered_sha256_;
  }

  Attempt verify_and_move() {
    if (!bytes_match()) {
      remove_part();
      return resuming_ ? Ending::again : Ending::damaged;
    }
    if (auto moved = host_.move_into_place(download_); !moved)
      return std::unexpected(Failed{std::move(moved.error())});
    remove_quietly(resume_record(download_.part));
    return Ending::verified;
  }

  const Download& download_;
  const std::string& url_;
  TransferHost& host_;
  std::uint64_t& counted_;  // of this file, by every request for it
  const ListedDigest listed_;
  std::optional<platform::FileWriter> out_;
  Digest digest_;
  std::optional<std::string> answered_sha256_;  // the SHA-256 that the answer names, if any
  std::string validator_;                       // the store's ETag of the bytes in the part file
  std::optional<Sha256> second_sha256_;  // of the bytes, when the listing gave another digest
  std::uint64_t position_ = 0;           // bytes in the part file
  bool resuming_ = false;                // the part file's bytes stand, the rest is asked for
  bool refused_ = false;  // the site answered the range with neither the rest nor the whole
  bool gave_way_ = false;

  // Since the last report: the bytes to count, and those that came in.
  std::uint64_t unreported_ = 0;
  std::uint64_t unreported_arrived_ = 0;
  Clock::time_point chunk_start_ = Clock::now();
  std::optional<Failed> failure_;
};

// A request for the file, and one more for the whole of it when a resumption failed.
Attempt fetch_once(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted) {
  auto resumed = reopen_part(download);
  const std::uint64_t on_disk = std::min(resumed ? resumed->bytes : 0, bytes_to_download(download));
  host.report_start(download, on_disk > counted ? on_disk - counted : 0);
  counted = std::max(counted, on_disk);
  if (auto made = host.make_room(download); !made)
    return std::unexpected(Failed{std::move(made.error())});
  auto ending = Transfer(download, url, host, counted, std::move(resumed)).run(limits);
  if (ending == Ending::again)
    ending = Transfer(download, url, host, counted, std::nullopt).run(limits);
  return ending;
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(const http::Head& head) {
  const auto value = head.field("retry-after");
  const auto seconds = value ? read_digits(*value) : std::nullopt;
  if (!seconds) return std::nullopt;
  // Bounded, as far past any wait that is kept to, so that the figure fits.
  constexpr std::chrono::seconds kADay = std::chrono::days(1);
  return std::chrono::seconds(std::min<std::uint64_t>(*seconds, kADay.count()));
}

bool may_pass(long status) { return status == 429 || status >= 500; }

std::uint64_t bytes_to_download(const Download& download) {
  return download.patch.empty() ? download.object.size : fetched_bytes(download.patch);
}

std::uint64_t resumable_bytes(const Download& download) {
  if (!recorded_validator(download)) return 0;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(download.part, error))) return 0;
  const std::uint64_t bytes = fs::file_size(download.part, error);
  return error || bytes >= download.object.size ? 0 : bytes;
}

Fetched fetch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted) {
  for (int tries = 1;; ++tries) {
    const auto ending = fetch_once(download, url, limits, host, counted);
    if (ending == Ending::gave_way) return Fetched::gave_way;
    if (ending == Ending::damaged)
      host.fail({ErrorKind::damaged, url + " came damaged: try again."});
    if (ending) return Fetched::ended;
    const Failed& failed = ending.error();
    if (!failed.transient || tries == kFetchTries ||
        !host.pause_before_try(tries, failed.retry_after)) {
      host.fail(failed.error);
      return Fetched::ended;
    }
  }
}

}  // namespace velmora
