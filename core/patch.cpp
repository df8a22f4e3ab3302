#include "patch.hpp"

#include "bucket.hpp"
#include "client_files.hpp"
#include "platform.hpp"
#include "ranges.hpp"
#include "sha256.hpp"
#include "tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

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

bool has_old_copy(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// The runs from `position` on: a cut patch goes on where its part file stops.
std::vector<BlockRun> runs_from(std::vector<BlockRun> runs, std::uint64_t position) {
  std::erase_if(runs, [&](const BlockRun& run) { return run.at + run.length <= position; });
  if (!runs.empty() && runs.front().at < position) {
    BlockRun& first = runs.front();
    const std::uint64_t done = position - first.at;
    first.at = position;
    first.length -= done;
    if (first.from) *first.from += done;
  }
  return runs;
}

// Transfers of the update lent to one file's pieces: each given back as its work ends, those
// never put to work at the end.
class Lent {
 public:
  Lent(TransferHost& host, std::size_t wanted)
      : host_(host), count_(wanted > 0 ? host.lend_transfers(wanted) : 0), held_(count_) {}
  ~Lent() { host_.give_back_transfers(held_); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  std::size_t count() const { return count_; }

  void give_back_one() {
    --held_;
    host_.give_back_transfers(1);
  }

 private:
  TransferHost& host_;
  const std::size_t count_;
  std::atomic<std::size_t> held_;
};

// The fetched bytes of the plan that a part file of `bytes` already holds.
std::uint64_t fetched_within(const std::vector<BlockRun>& runs, std::uint64_t bytes) {
  return fetched_bytes(runs) - fetched_bytes(runs, bytes);
}

void remove_part(const Download& download) {
  std::error_code ignored;
  fs::remove(download.part, ignored);
  fs::remove(resume_record(download.part), ignored);
}

// The part file's digest, taken on a thread of its own as the bytes are written: hashing a patched
// file costs as much as copying its blocks, and neither need wait for the other. Where no thread
// can be had, the bytes are hashed as they come.
class DigestBehind {
 public:
  explicit DigestBehind(Digest digest) : digest_(std::move(digest)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): hashed as they come
    }
  }
  ~DigestBehind() { finish(); }
  DigestBehind(const DigestBehind&) = delete;
  DigestBehind& operator=(const DigestBehind&) = delete;

  void add(std::string_view bytes) {
    if (!thread_.joinable()) return digest_.add(bytes);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_ < kQueuedBytes; });
    queued_ += bytes.size();
    pieces_.emplace_back(bytes);
    ready_.notify_one();
  }

  std::string hex() {
    finish();
    return digest_.hex();
  }

 private:
  static constexpr std::uint64_t kQueuedBytes = 8 << 20;

  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !pieces_.empty() || done_; });
        if (pieces_.empty()) return;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      digest_.add(piece);
      const std::lock_guard lock(mutex_);
      queued_ -= piece.size();
      room_.notify_one();
    }
  }

  void finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  Digest digest_;  // the thread's alone while it runs
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  std::uint64_t queued_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// The part file written run by run in the new file's order, hashed as it grows.
class Patch {
 public:
  Patch(const Download& download, const std::vector<BlockRun>& runs, TransferHost& host,
        std::uint64_t& counted, Resumed part)
      : download_(download),
        host_(host),
        counted_(counted),
        out_(std::move(part.out)),
        digest_(std::make_unique<DigestBehind>(std::move(part.digest))),
        position_(part.bytes),
        validator_(std::move(part.validator)),
        fetched_(fetched_within(runs, part.bytes)) {}

  std::uint64_t position() const { return position_; }

  Written write(const std::vector<BlockRun>& runs, Ranges& ranges) {
    if (!ranges.empty()) {
      const WholeAnswer whole{[this](const std::string& etag) { return start_afresh(etag); },
                              [this](std::string_view bytes) { return add_whole(bytes); }};
      Written written = Written::failed;
      if (ranges.first(whole, written)) {
        flush_report();
        return written;
      }
    }
    // A file fetched whole has no old copy to open.
    std::ifstream old;
    if (std::ranges::any_of(runs, [](const BlockRun& run) { return run.from.has_value(); })) {
      old.open(download_.path, std::ios::binary);
      if (!old) return Written::failed;
    }
    for (const BlockRun& run : runs) {
      const Written written = run.from ? copy(old, run) : fetched(run.length, ranges);
      if (written != Written::whole) return written;
    }
    return Written::whole;
  }

  std::expected<void, std::string> close() {
    if (!out_) return std::unexpected(std::string("the part file is not open"));
    return out_->close();
  }
  std::string hex() { return digest_->hex(); }

 private:
  Written copy(std::ifstream& old, const BlockRun& run) {
    constexpr std::uint64_t kCopyPiece = 1 << 20;
    std::string piece;
    old.seekg(static_cast<std::streamoff>(run.from.value_or(0)));
    for (std::uint64_t left = run.length; left > 0;) {
      piece.resize(std::min(left, kCopyPiece));
      if (!host_.going_on() ||
          !old.read(piece.data(), static_cast<std::streamsize>(piece.size())) || !add(piece))
        return Written::failed;
      // Copied bytes are the update going on: the link's watch must not take a long copy's quiet
      // for a stalled link.
      static_cast<void>(host_.heard(piece.size()));
      left -= piece.size();
    }
    return Written::whole;
  }

  Written fetched(std::uint64_t length, Ranges& ranges) {
    for (std::uint64_t left = length; left > 0;) {
      Handed handed = ranges.next();
      if (handed.bytes.size() > left || !add(handed.bytes)) return Written::failed;
      report(handed.bytes.size());
      left -= handed.bytes.size();
      keep_store_etag(ranges);
      if (handed.written != Written::whole) {
        flush_report();
        return handed.written;
      }
    }
    return Written::whole;
  }

  // Once the store's ETag is known, the record holds the part file to it: the update that goes on
  // from it asks for the rest of that very object.
  void keep_store_etag(const Ranges& ranges) {
    if (store_etag_kept_) return;
    const auto etag = ranges.etag();
    if (!etag) return;
    store_etag_kept_ = true;
    if (*etag != validator_) write_record(download_, *etag);
  }

  // A store that ignores ranges sent the whole object: it replaces whatever the part file held.
  bool start_afresh(const std::string& etag) {
    out_.reset();
    remove_part(download_);
    auto created = platform::FileWriter::create(download_.part);
    if (!created) return false;
    out_.emplace(std::move(*created));
    write_record(download_, etag.empty() ? download_.object.etag : etag);
    store_etag_kept_ = true;
    digest_ = std::make_unique<DigestBehind>(Digest(DigestKind::sha256));
    position_ = 0;
    return true;
  }

  bool add_whole(std::string_view bytes) {
    if (position_ + bytes.size() > download_.object.size || !add(bytes)) return false;
    report(bytes.size());
    return true;
  }

  bool add(std::string_view bytes) {
    digest_->add(bytes);
    if (!out_ || !out_->write(bytes)) return false;
    position_ += bytes.size();
    return true;
  }

  // Fetched bytes reach the page about ten times a second, as a whole download's do, and count
  // towards the bar, never past the file's share of it.
  void report(std::uint64_t bytes) {
    fetched_ += bytes;
    const std::uint64_t credited = std::min(fetched_, bytes_to_download(download_));
    unreported_counted_ += credited > counted_ ? credited - counted_ : 0;
    counted_ = std::max(counted_, credited);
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
  TransferHost& host_;
  std::uint64_t& counted_;
  std::optional<platform::FileWriter> out_;
  std::unique_ptr<DigestBehind> digest_;
  std::uint64_t position_;
  const std::string validator_;  // the part file's record's
  std::uint64_t fetched_;        // fetched bytes in the part file, a resumed start's among them
  bool store_etag_kept_ = false;
  std::uint64_t unreported_counted_ = 0;
  std::uint64_t unreported_arrived_ = 0;
  Clock::time_point last_report_ = Clock::now();
};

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

// The runs from where the part file stops, the file's own connection writing them while lent ones
// fetch ahead.
Written write_runs(const Download& download, const std::vector<BlockRun>& planned,
                   const std::string& url, const http::Limits& limits, TransferHost& host,
                   std::uint64_t& counted, Lent& lent, std::string& why_cut) {
  auto part = part_to_write(download);
  if (!part) return Written::failed;
  // A record of the store's ETag, rather than the release's digest, holds the rest to it at once.
  std::optional<std::string> etag;
  if (part->validator != download.object.etag) etag = part->validator;
  Patch patch(download, planned, host, counted, std::move(*part));
  const std::vector<BlockRun> runs = runs_from(planned, patch.position());
  Ranges ranges(url, runs, std::move(etag), host, limits, 1 + lent.count());
  std::atomic<bool> writer_taken = false;
  Written written = Written::failed;
  run_together(1 + lent.count(), [&] {
    const http::KeepConnections keep;  // this thread's requests, one after the other
    const bool writer = !writer_taken.exchange(true);
    try {
      if (writer)
        written = patch.write(runs, ranges);
      else
        ranges.fetch_ahead();
    } catch (const std::exception& error) {  // on a helper thread, where it would end the process
      host.fail({ErrorKind::file_system, error.what()});
    }
    if (writer)
      ranges.end();
    else
      lent.give_back_one();
  });
  const bool closed = patch.close().has_value();
  if (written == Written::cut && closed) {
    why_cut = ranges.why_cut();
    return Written::cut;
  }
  if (written != Written::whole || !closed || patch.hex() != download.object.etag) {
    remove_part(download);
    return Written::failed;
  }
  return Written::whole;
}

// What a file of the plan is written from: its patch; or, for a file that has a block index and so
// the signed release's SHA-256, the whole file, in ranges over transfers that no other file needs.
std::vector<BlockRun> runs_to_write(const Download& download) {
  if (!download.patch.empty()) return download.patch;
  if (!download.blocks) return {};
  return {BlockRun{.at = 0, .length = download.object.size, .from = std::nullopt}};
}

}  // namespace

std::vector<BlockRun> plan_patch(const Download& download, const std::string& url,
                                 const http::Limits& limits) {
  if (!download.blocks || !has_old_copy(download.path)) return {};
  const auto index = fetch_index(url + ".blocks", *download.blocks, download.object.size, limits);
  if (!index) return {};
  // At least half the file kept, or the ranges would cost more than the bytes they save.
  const std::uint64_t half = (download.object.size + 1) / 2;
  const std::uint64_t wanted = (half + index->block_size - 1) / index->block_size;
  const auto found = find_blocks(*index, download.path, limits.stop, wanted);
  if (limits.stop.stop_requested()) return {};
  if (static_cast<std::uint64_t>(std::ranges::count_if(
          found, [](const auto& place) { return place.has_value(); })) < wanted)
    return {};
  return runs_of(*index, found);
}

Patched patch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted) {
  const std::vector<BlockRun> runs = runs_to_write(download);
  if (runs.empty()) return Patched::whole;
  const std::uint64_t pieces = shared_pieces(runs);
  Lent lent(host, pieces > 1 ? static_cast<std::size_t>(pieces - 1) : 0);
  if (download.patch.empty() && lent.count() == 0) return Patched::whole;
  const std::uint64_t on_disk = fetched_within(runs, resumable_bytes(download));
  host.report_start(download, on_disk > counted ? on_disk - counted : 0);
  counted = std::max(counted, on_disk);
  if (auto made = host.make_room(download); !made) {
    host.fail(std::move(made.error()));
    return Patched::ended;
  }
  std::string why_cut;
  const Written written = write_runs(download, runs, url, limits, host, counted, lent, why_cut);
  if (!host.going_on()) return Patched::ended;
  if (written == Written::failed) return Patched::whole;
  if (written == Written::cut) {
    host.fail({ErrorKind::unreachable, url + ": " + why_cut});
    return Patched::ended;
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
