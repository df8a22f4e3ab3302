#include "update.hpp"

#include "bucket.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A listed object whose local copy is missing or different.
struct Download {
  BucketObject object;
  fs::path path;
  std::string rel_key;
};

struct Plan {
  std::vector<Download> downloads;
  KeptSet kept;
  KeptSet folders;  // on the way to the kept files
  std::uint64_t total = 0;
};

// The folders between `folder` and `path`, nearest to `folder` first.
std::vector<fs::path> folders_between(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> folders;
  for (fs::path step = path.parent_path(); step != folder && step.has_relative_path();
       step = step.parent_path())
    folders.insert(folders.begin(), step);
  return folders;
}

// The folders on the way to the listed files, which no part file and no clean-up may take.
KeptSet listed_folders(const fs::path& folder, const KeptSet& kept) {
  KeptSet folders(kept.key_comp());
  for (const fs::path& file : kept)
    for (fs::path& step : folders_between(folder, file)) folders.insert(std::move(step));
  return folders;
}

// Counted up to the largest number rather than wrapped, whatever sizes a listing claims.
std::uint64_t add_up(std::uint64_t sum, std::uint64_t more) {
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  return sum > kMost - more ? kMost : sum + more;
}

// The digests of the files, read on every core at once: the check reads every listed file in
// full at every Play, and one core hashes slower than the disk and page cache deliver. A file that
// cannot be hashed, for whatever reason, has no digest and so counts as different.
std::vector<std::optional<std::string>> digests_of(const std::vector<fs::path>& files) {
  std::vector<std::optional<std::string>> digests(files.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      try {
        digests[i] = file_sha256(files[i]);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): left without a digest
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < std::min(cores, files.size()); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers only make it slower
    }
  }
  work();
  return digests;
}

Plan plan_update(const fs::path& folder, const ClientSource& source,
                 std::vector<BucketObject> objects) {
  // Where each object goes (none for a key without a safe place), then the digests of the local
  // files that could be current, all at once; the plan itself follows the listing's order.
  std::vector<Download> placed;
  std::vector<fs::path> to_hash;
  for (BucketObject& object : objects) {
    std::string rel_key =
        object.key.starts_with(source.game) ? object.key.substr(source.game.size()) : object.key;
    auto path = local_path(folder, rel_key);
    if (!path) continue;
    to_hash.push_back(*path);
    placed.push_back({std::move(object), std::move(*path), std::move(rel_key)});
  }
  const auto digests = digests_of(to_hash);
  std::map<fs::path, const std::optional<std::string>*> digest_of;
  for (std::size_t i = 0; i < to_hash.size(); ++i) digest_of.emplace(to_hash[i], &digests[i]);

  Plan plan;
  for (Download& download : placed) {
    plan.kept.insert(download.path);
    const auto digest = digest_of.find(download.path);
    if (digest != digest_of.end() && *digest->second == download.object.etag) continue;
    plan.total = add_up(plan.total, download.object.size);
    plan.downloads.push_back(std::move(download));
  }
  plan.folders = listed_folders(folder, plan.kept);
  return plan;
}

// The file a download is written to until it is verified: its extension replaced by "part".
// Should that name be a listed file or folder itself, ".part" is added until it is not, so that
// the download never overwrites another part of the client.
fs::path part_path(const fs::path& path, const Plan& plan) {
  fs::path part = path;
  part.replace_extension("part");
  while (plan.kept.contains(part) || plan.folders.contains(part)) part += ".part";
  return part;
}

// Makes room for a listed file whose place another version of the client laid out differently:
// an unlisted file (or a link to one) where a folder is needed goes, and so does an unlisted
// folder where the file goes. A link to a folder is the player's and stays; what the listing
// itself names stays too, and the download then fails on it.
void clear_the_way(const fs::path& folder, const fs::path& path, const Plan& plan) {
  std::error_code ignored;
  for (const fs::path& step : folders_between(folder, path)) {
    const fs::file_status status = fs::status(step, ignored);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status) && !plan.kept.contains(step)) fs::remove(step, ignored);
    return;  // the rest of the way is missing, or blocked by what the listing names
  }
  if (fs::is_directory(fs::symlink_status(path, ignored)) && !plan.folders.contains(path))
    fs::remove_all(path, ignored);
}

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

// One download into its part file, hashed as it arrives, then moved into place once verified.
class Fetch {
 public:
  Fetch(const Download& download, fs::path part, std::string url, Progress& progress,
        Events& events)
      : download_(download),
        part_(std::move(part)),
        url_(std::move(url)),
        progress_(progress),
        events_(events) {}

  std::expected<void, std::string> run(const http::Limits& limits) {
    auto streamed = http::get_stream(
        url_, {}, [this](long status) { return on_head(status); },
        [this](std::string_view chunk) { return on_chunk(chunk); }, limits);
    if (failure_) return std::unexpected(*failure_);
    if (!streamed) return std::unexpected(url_ + ": " + streamed.error());
    // What came in before the end, or before the body broke off, is the last chunk.
    end_chunk();
    if (!streamed->body) return std::unexpected(url_ + ": " + streamed->body.error());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): on_head opened it, or failure_ is set
    if (auto closed = out_->close(); !closed) return closed;
    return settle();
  }

 private:
  bool on_head(long status) {
    if (auto failed = http::status_failure(status)) return fail(url_ + ": " + *failed);
    // Whatever stands at the part path (an old part file, a link, a FIFO, a folder) goes, and is
    // never opened: the part file is always a new one.
    std::error_code ignored;
    fs::remove_all(part_, ignored);
    auto created = platform::FileWriter::create(part_);
    if (!created) return fail(created.error());
    out_.emplace(std::move(*created));
    return true;
  }

  bool on_chunk(std::string_view chunk) {
    if (chunk.empty()) return true;
    received_ += chunk.size();
    if (received_ > add_up(download_.object.size, kOverrun)) {
      out_.reset();
      std::error_code ignored;
      fs::remove(part_, ignored);
      return fail(url_ + " came damaged: try again.");
    }
    digest_.add(chunk);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the body comes after on_head opened it
    if (auto written = out_->write(chunk); !written) return fail(written.error());
    progress_.done += chunk.size();
    unreported_ += chunk.size();
    if (unreported_ >= kChunkBytes || Clock::now() - chunk_start_ >= kChunkTime) end_chunk();
    return true;
  }

  void end_chunk() {
    if (unreported_ > 0) report_progress(events_, progress_);
    unreported_ = 0;
    chunk_start_ = Clock::now();
  }

  bool fail(std::string error) {
    failure_ = std::move(error);
    return false;
  }

  std::expected<void, std::string> settle() {
    if (digest_.hex() != download_.object.etag) {
      std::error_code ignored;
      fs::remove(part_, ignored);
      return std::unexpected(url_ + " came damaged: try again.");
    }
    if (auto moved = platform::rename_file(part_, download_.path); !moved)
      return std::unexpected(moved.error() + " (is the game still open?)");
    return {};
  }

  const Download& download_;
  fs::path part_;
  std::string url_;
  Progress& progress_;
  Events& events_;
  Sha256 digest_;
  std::uint64_t received_ = 0;    // of this file's body
  std::uint64_t unreported_ = 0;  // bytes of the chunk being received
  Clock::time_point chunk_start_ = Clock::now();
  std::optional<platform::FileWriter> out_;
  std::optional<std::string> failure_;
};

std::expected<void, std::string> download(const fs::path& folder, const Download& download,
                                          const ClientSource& source, const Plan& plan,
                                          Progress& progress, Events& events,
                                          const http::Limits& limits) {
  progress.file = download.rel_key;
  report_progress(events, progress);
  std::string url = source.url + "/" + percent_encode(download.object.key);
  clear_the_way(folder, download.path, plan);
  if (auto made = platform::create_folders(download.path.parent_path()); !made) return made;
  return Fetch(download, part_path(download.path, plan), std::move(url), progress, events)
      .run(limits);
}

// Kept beside the client folder, never inside it, where the clean-up would delete it. Where
// nothing may be written (a shared install on a read-only folder) there is no lock: the update
// goes on, and fails at its first write only if it has anything to write.
std::expected<std::optional<platform::FileLock>, std::string> lock_client_folder(
    const fs::path& folder) {
  const fs::path clients = folder.parent_path();
  std::error_code error;
  fs::create_directories(clients, error);
  if (error == std::errc::permission_denied || error == std::errc::read_only_file_system)
    return std::nullopt;
  if (error) return std::unexpected(platform::native(clients) + ": " + error.message());
  return platform::FileLock::take_where_possible(clients / (folder.filename().string() + ".lock"));
}

// A download that brings less than this over a whole stall period has stalled: it ends, rather
// than hold the client folder's lock for ever.
constexpr std::size_t kMinDownloadRate = 1024;

// A large file on a slow link may take hours, so a download has no total limit; but it must
// keep moving.
http::Limits download_limits(http::Limits limits) {
  limits.total = {};
  if (limits.min_rate == 0) limits.min_rate = kMinDownloadRate;
  return limits;
}

}  // namespace

void report_progress(Events& events, const Progress& progress) {
  // The page must never miss a step because one listener failed.
  try {
    events.emit("update", to_json(progress));
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): not the update's failure
  }
}

OrderedJson to_json(const Progress& progress) {
  return {{"stage", progress.stage},
          {"file", progress.file},
          {"done", progress.done},
          {"total", progress.total}};
}

std::optional<fs::path> local_path(const fs::path& folder, std::string_view rel_key) {
  fs::path path = folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_key.find('/', start);
    const std::string_view piece = rel_key.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
      return std::nullopt;
    path /= piece;
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
}

std::optional<std::string> file_sha256(const fs::path& file) {
  Sha256 digest;
  // A link at the file's own place is never current: it is replaced, not written through.
  if (!platform::read_pieces(
          file, [&digest](std::string_view piece) { digest.add(piece); }, platform::Links::refuse))
    return std::nullopt;
  return digest.hex();
}

namespace {

void remove_unlisted_below(const fs::path& folder, const KeptSet& kept, const KeptSet& folders) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    const fs::file_status status = entry->symlink_status(unreadable);
    if (unreadable) continue;
    const fs::path& path = entry->path();
    if (fs::is_directory(status))
      remove_unlisted_below(path, kept, folders);
    else if (!kept.contains(path) && !(fs::is_symlink(status) && folders.contains(path)))
      fs::remove(path, unreadable);  // a link goes as a link; what it leads to stays
  }
}

}  // namespace

void remove_unlisted(const fs::path& folder, const KeptSet& kept) {
  remove_unlisted_below(folder, kept, listed_folders(folder, kept));
}

std::expected<void, std::string> update_client(const fs::path& folder, const ClientSource& source,
                                               Events& events, const http::Limits& limits) {
  // One connection to the bucket for the listing and every download, rather than one each.
  const http::KeepConnections keep;
  auto objects = list_bucket(source, limits);
  if (!objects) return std::unexpected(objects.error());

  // Taken once there is something to compare: an update that fails before leaves nothing behind.
  auto lock = lock_client_folder(folder);
  if (!lock) return std::unexpected(lock.error());
  const Plan plan = plan_update(folder, source, std::move(*objects));
  Progress progress{"downloading", "", 0, plan.total};
  const http::Limits transfer_limits = download_limits(limits);
  for (const Download& each : plan.downloads)
    if (auto done = download(folder, each, source, plan, progress, events, transfer_limits); !done)
      return done;
  remove_unlisted_below(folder, plan.kept, plan.folders);
  report_progress(events, {"ready", "", plan.total, plan.total});
  return {};
}

}  // namespace velmora
