#include "update.hpp"

#include "check.hpp"
#include "client_files.hpp"
#include "patch.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct Plan {
  std::vector<Download> downloads;
  KeptSet kept;
  KeptSet folders;  // on the way to the kept files
  std::uint64_t total = 0;
};

// The file each download is written to until it is verified: its extension replaced by "part".
// Should that name, or its resume record's, be a listed file or folder or another download's, as
// "a.exe" and "a.dll" would share "a.part", ".part" is added until it is not: downloads running
// at once must never write one file, nor a download overwrite another part of the client.
void name_part_files(Plan& plan) {
  KeptSet taken(plan.kept.key_comp());
  const auto is_free = [&](const fs::path& path) {
    return !plan.kept.contains(path) && !plan.folders.contains(path) && !taken.contains(path);
  };
  for (Download& download : plan.downloads) {
    fs::path part = part_file(download.path);
    while (!is_free(part) || !is_free(resume_record(part))) part += ".part";
    taken.insert(part);
    taken.insert(resume_record(part));
    download.part = std::move(part);
  }
}

// An object listed only with the ETag of an upload in parts could never be verified: it would be
// downloaded in vain at every Play. The update refuses it before any download, naming it.
Outcome<void> check_verifiable(const BucketObject& object) {
  if (!is_multipart_etag(object.etag)) return {};
  return fail(ErrorKind::bad_publication,
              object.key +
                  " cannot be verified: the store lists it as uploaded in parts. The publisher "
                  "must upload it in one piece.");
}

// Where each object goes (none for a key without a safe place), refused before any download when
// the client cannot be laid out as listed, then which local files are current; the plan itself
// follows the listing's order.
Outcome<Plan> plan_update(const fs::path& folder, const ClientSource& source,
                          std::vector<BucketObject> objects, const FileCheck& check) {
  Layout layout = lay_out(folder, source.game, objects);
  if (!layout.faults.empty()) return fail(ErrorKind::bad_publication, layout.faults.front());
  for (const PlacedObject& each : layout.placed)
    if (auto verifiable = check_verifiable(objects[each.index]); !verifiable)
      return std::unexpected(verifiable.error());
  const std::vector<bool> current = current_files(layout.placed, objects, check);
  Plan plan;
  for (std::size_t i = 0; i < layout.placed.size(); ++i) {
    PlacedObject& each = layout.placed[i];
    plan.kept.insert(each.path);
    if (!current[i])
      plan.downloads.push_back(
          {std::move(objects[each.index]), std::move(each.path), std::move(each.rel_key)});
  }
  plan.folders = listed_folders(folder, plan.kept);
  name_part_files(plan);
  return plan;
}

// The block index that the release names for each download, by its key.
void name_block_indexes(Plan& plan, const Release& release, std::string_view game) {
  std::map<std::string, BlockIndexRef> indexes;
  for (const ReleaseFile& file : release.files)
    if (file.blocks) indexes.emplace(std::string(game) + file.path, *file.blocks);
  for (Download& download : plan.downloads)
    if (const auto index = indexes.find(download.object.key); index != indexes.end())
      download.blocks = index->second;
}

std::string object_url(const ClientSource& source, const std::string& key) {
  return source.url + "/" + percent_encode(key);
}

// The patch of each download that has a block index and an old copy, on every core at once, as
// the scans of the old copies take a second or two per GiB; then what the update downloads.
void plan_patches(Plan& plan, const ClientSource& source, const http::Limits& limits) {
  std::vector<Download*> patchable;
  for (Download& download : plan.downloads)
    if (download.blocks) patchable.push_back(&download);
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    const http::KeepConnections keep;
    for (std::size_t i; !limits.stop.stop_requested() && (i = next++) < patchable.size();) {
      Download& download = *patchable[i];
      try {
        download.patch = plan_patch(download, object_url(source, download.object.key), limits);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): fetched whole
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  run_together(std::min(cores, patchable.size()), work);
  for (const Download& download : plan.downloads)
    plan.total = add_up(plan.total, bytes_to_download(download));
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

// The files still to fetch, and how many transfers may fetch them at once. The transfers share
// one link, so the link is judged as a whole: a transfer that gets little of a busy link has not
// stalled. When a whole period brings the pool less than the least rate, half of the transfers
// give way, their files put back to be fetched (and resumed) later, so that the rest get more of
// the link; only with one transfer left has the link stalled.
class Pool {
 public:
  Pool(std::size_t files, std::size_t transfers, std::chrono::seconds period,
       std::size_t least_rate)
      : allowed_(std::max<std::size_t>(1, transfers)), period_(period), least_rate_(least_rate) {
    for (std::size_t i = 0; i < files; ++i) left_.push_back(i);
  }

  // The next file for a transfer to fetch; none when the transfer is to end, as nothing is left
  // or enough others run.
  std::optional<std::size_t> take() {
    const std::lock_guard guard(mutex_);
    if (left_.empty() || running_ >= allowed_) return std::nullopt;
    ++running_;
    const std::size_t file = left_.front();
    left_.pop_front();
    return file;
  }

  // Transfers that no file needs now, up to `wanted`, for one file to fetch ranges with: they count
  // as running until given back.
  std::size_t lend(std::size_t wanted) {
    const std::lock_guard guard(mutex_);
    const std::size_t busy = running_ + left_.size();
    const std::size_t lent = std::min(wanted, allowed_ > busy ? allowed_ - busy : 0);
    running_ += lent;
    return lent;
  }

  void give_back(std::size_t lent) {
    const std::lock_guard guard(mutex_);
    running_ -= lent;
  }

  void finished(std::size_t file, Fetched fetched) {
    const std::lock_guard guard(mutex_);
    --running_;
    if (fetched == Fetched::gave_way) left_.push_front(file);
  }

  LinkVerdict heard(std::uint64_t bytes) {
    const std::lock_guard guard(mutex_);
    bytes_ = add_up(bytes_, bytes);
    if (giving_way_ > 0) {
      --giving_way_;
      return LinkVerdict::give_way;
    }
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_);
    if (elapsed < period_) return LinkVerdict::go_on;
    const bool starving = bytes_ < least_rate_ * static_cast<std::uint64_t>(elapsed.count()) / 1000;
    since_ = now;
    bytes_ = 0;
    if (!starving) return LinkVerdict::go_on;
    if (running_ <= 1) return LinkVerdict::stalled;
    allowed_ = running_ / 2;
    giving_way_ = running_ - allowed_;
    return LinkVerdict::go_on;
  }

  // A period starts anew: after a wait of the transfers, whose quiet says nothing of the link.
  void watch_afresh() {
    const std::lock_guard guard(mutex_);
    since_ = Clock::now();
    bytes_ = 0;
  }

  std::string stall_text() const {
    return "the transfer stalled: less than " + std::to_string(least_rate_) +
           " bytes a second for " + std::to_string(period_.count()) + " s";
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::deque<std::size_t> left_;  // by their place in the plan
  std::size_t running_ = 0;
  std::size_t allowed_;
  std::size_t giving_way_ = 0;  // transfers yet to give way
  const std::chrono::seconds period_;
  const std::uint64_t least_rate_;
  Clock::time_point since_ = Clock::now();
  std::uint64_t bytes_ = 0;  // in the period so far
};

// What the transfers of one update share: the running count of bytes and the events that report
// it, in one order; the folder's layout, which they change one at a time; and the first failure
// or the stop, after which every transfer ends, nothing more is moved into place and no event is
// sent.
class Board final : public TransferHost {
 public:
  Board(const fs::path& folder, const Plan& plan, Events& events, std::stop_token stop,
        const UpdateOptions& options, Pool& pool, VerifiedFiles& verified)
      : folder_(folder),
        plan_(plan),
        verified_(verified),
        events_(events),
        stop_(std::move(stop)),
        seam_(options.seam),
        retry_wait_(options.retry_wait.count() > 0 ? options.retry_wait : kFirstRetryWait),
        pool_(pool),
        progress_{"downloading", "", 0, plan.total, 0} {}

  void report_start(const Download& download, std::uint64_t resumed) override {
    step(download, resumed, 0);
  }
  void report_received(const Download& download, std::uint64_t counted,
                       std::uint64_t arrived) override {
    step(download, counted, arrived);
  }

  void fail(Error error) override {
    {
      const std::lock_guard guard(mutex_);
      if (failure_) return;
      failure_ = std::move(error);
      failed_.store(true, std::memory_order_release);
    }
    failed_now_.notify_all();
  }

  bool going_on() const override {
    return !failed_.load(std::memory_order_acquire) && !stop_.stop_requested();
  }

  LinkVerdict heard(std::uint64_t bytes) override { return pool_.heard(bytes); }
  std::size_t lend_transfers(std::size_t wanted) override { return pool_.lend(wanted); }
  void give_back_transfers(std::size_t lent) override { pool_.give_back(lent); }
  std::string stall_text() const override { return pool_.stall_text(); }

  bool pause_before_try(int tries, std::optional<std::chrono::seconds> asked) override {
    const auto wait = asked ? std::chrono::milliseconds(std::min(*asked, kLongestRetryWait))
                            : retry_wait_ * (1 << (tries - 1));
    {
      std::unique_lock lock(mutex_);
      failed_now_.wait_for(lock, stop_, wait, [this] { return failure_.has_value(); });
    }
    pool_.watch_afresh();
    return going_on();
  }

  Outcome<void> make_room(const Download& download) override {
    const std::lock_guard guard(layout_);
    clear_the_way(folder_, download.path, plan_);
    if (auto made = platform::create_folders(download.path.parent_path()); !made)
      return velmora::fail(ErrorKind::file_system, made.error());
    return {};
  }

  // The last look at the stop before a file is replaced: once moved, a file stays moved, and a
  // Cancel that came first must find the old copy in place.
  Outcome<void> move_into_place(const Download& download) override {
    if (seam_) seam_(UpdatePoint::verified, stop_);
    const std::lock_guard guard(mutex_);
    if (failure_) return std::unexpected(*failure_);
    if (stop_.stop_requested())
      return velmora::fail(ErrorKind::cancelled, std::string(kUpdateCancelled));
    if (auto moved = platform::rename_file(download.part, download.path); !moved)
      return velmora::fail(ErrorKind::file_system, moved.error() + " (is the game still open?)");
    if (const auto identity = platform::file_identity(download.path)) {
      ListedDigest listed = listed_digest(download.object.etag);
      verified_.keep(download.rel_key, *identity, listed.kind, std::move(listed.hex));
    }
    return {};
  }

  std::optional<Error> failure() const {
    const std::lock_guard guard(mutex_);
    return failure_;
  }

  std::uint64_t received() const {
    const std::lock_guard guard(mutex_);
    return progress_.received;
  }

 private:
  void step(const Download& download, std::uint64_t counted, std::uint64_t arrived) {
    const std::lock_guard guard(mutex_);
    if (failure_ || stop_.stop_requested()) return;
    progress_.file = download.rel_key;
    progress_.done = add_up(progress_.done, counted);
    progress_.received = add_up(progress_.received, arrived);
    report_progress(events_, progress_);
  }

  const fs::path& folder_;
  const Plan& plan_;
  VerifiedFiles& verified_;  // under mutex_
  Events& events_;
  const std::stop_token stop_;
  const UpdateSeam& seam_;
  const std::chrono::milliseconds retry_wait_;
  Pool& pool_;
  mutable std::mutex mutex_;
  std::condition_variable_any failed_now_;
  std::mutex layout_;  // folders made and cleared one download at a time
  Progress progress_;
  std::optional<Error> failure_;
  std::atomic<bool> failed_ = false;
};

// Every download of the plan, up to `transfers` at a time, each transfer over a connection of its
// own, in the plan's order; until the board says the update ends.
void download_all(const Plan& plan, const ClientSource& source, Board& board, Pool& pool,
                  const http::Limits& limits, std::size_t transfers) {
  std::vector<std::uint64_t> counted(plan.downloads.size(), 0);
  const auto work = [&] {
    const http::KeepConnections keep;
    for (std::optional<std::size_t> i; board.going_on() && (i = pool.take());) {
      const Download& each = plan.downloads[*i];
      Fetched fetched = Fetched::ended;
      try {
        const std::string url = object_url(source, each.object.key);
        if (patch_file(each, url, limits, board, counted[*i]) == Patched::whole)
          fetched = fetch_file(each, url, limits, board, counted[*i]);
      } catch (const std::exception& error) {  // on a helper thread, where it would end the process
        board.fail({ErrorKind::file_system, error.what()});
      }
      pool.finished(*i, fetched);
    }
  };
  run_together(std::min(transfers, plan.downloads.size()), work);
}

// The folder that will hold a file in `path`'s folder, as far as it exists now, links followed:
// the client folder and the folders below it may not exist yet, and are made on the file system
// of their nearest parent.
fs::path nearest_folder(fs::path path) {
  std::error_code error;
  while (!fs::is_directory(path, error) && path.has_relative_path()) path = path.parent_path();
  return path;
}

// What the downloads still need of one file system, and a folder of it to ask for its free space.
struct Need {
  std::uint64_t file_system;
  fs::path folder;
  std::uint64_t bytes = 0;
};

// Per file system that the downloads go to, in the order the plan first reaches each: the folder
// that holds each file decides, so a folder the player linked to another disk counts on that
// disk. A file whose file system cannot be told is left to its writes. `resumed` holds what each
// download's part file already holds.
std::vector<Need> needs_per_file_system(const Plan& plan,
                                        const std::vector<std::uint64_t>& resumed) {
  std::vector<Need> needs;
  for (std::size_t i = 0; i < plan.downloads.size(); ++i) {
    const Download& download = plan.downloads[i];
    fs::path folder = nearest_folder(download.part.parent_path());
    const auto file_system = platform::file_system_of(folder);
    if (!file_system) continue;
    auto need = std::ranges::find(needs, *file_system, &Need::file_system);
    if (need == needs.end()) need = needs.insert(needs.end(), {*file_system, std::move(folder)});
    need->bytes = add_up(need->bytes, download.object.size - resumed[i]);
  }
  return needs;
}

// Fails before any download when what is still to come cannot fit: a disk filled midway would
// leave the player with neither the old client nor the new one. Each file system must hold what
// goes to it and the margin; the first that cannot is named. Where the free space cannot be told,
// the writes themselves will say.
Outcome<void> check_free_space(const Plan& plan, const std::vector<std::uint64_t>& resumed) {
  for (const Need& need : needs_per_file_system(plan, resumed)) {
    if (need.bytes == 0) continue;
    const std::uint64_t needed = add_up(need.bytes, kFreeSpaceMargin);
    std::error_code error;
    const fs::space_info space = fs::space(need.folder, error);
    if (error || space.available >= needed) continue;
    return fail(ErrorKind::no_space, "Not enough free space: the update needs " +
                                         megabytes(needed) + ", " + megabytes(space.available) +
                                         " are free.");
  }
  return {};
}

// Part files that nothing will resume: this update's own whose downloads will start afresh (no
// record, one of another version of the object, longer than the object), and those that earlier
// updates left of objects now current or no longer listed. Their downloads or the clean-up would
// delete them, but only later: until then they take room that the free-space check would count as
// used. So they go first, with their records. Gives the bytes each download will resume from.
std::vector<std::uint64_t> remove_stale_part_files(const fs::path& folder, const Plan& plan) {
  KeptSet keep = plan.kept;
  std::vector<std::uint64_t> resumed;
  for (const Download& download : plan.downloads) {
    resumed.push_back(resumable_bytes(download));
    if (resumed.back() > 0) {
      keep.insert(download.part);
      keep.insert(resume_record(download.part));
      continue;
    }
    std::error_code ignored;
    fs::remove(download.part, ignored);
    fs::remove(resume_record(download.part), ignored);
  }
  // With nothing to download no room is needed, and the clean-up follows at once.
  if (!plan.downloads.empty()) remove_leftover_part_files(folder, keep);
  return resumed;
}

// Kept beside the client folder, never inside it, where the clean-up would delete it. Where
// nothing may be written (a shared install on a read-only folder) there is no lock: the update
// goes on, and fails at its first write only if it has anything to write. The wait for another
// update of the folder, in this process or another, ends at the stop.
Outcome<std::optional<platform::FileLock>> lock_client_folder(const fs::path& folder,
                                                              const std::stop_token& stop) {
  const fs::path clients = folder.parent_path();
  std::error_code error;
  fs::create_directories(clients, error);
  if (error == std::errc::permission_denied || error == std::errc::read_only_file_system)
    return std::nullopt;
  if (error)
    return fail(ErrorKind::file_system, platform::native(clients) + ": " + error.message());
  auto lock = platform::FileLock::take_where_possible(
      clients / (folder.filename().string() + ".lock"), stop);
  if (!lock) return fail(ErrorKind::file_system, lock.error());
  return std::move(*lock);
}

// A large file on a slow link may take hours, so a download has no total limit; but the link
// must keep moving (Pool).
http::Limits download_limits(http::Limits limits, http::SpeedCap* cap) {
  limits.total = {};
  limits.cap = cap;
  return limits;
}

// The listing and its digests must come as safely as the site that named the bucket, or anyone
// on the way could swap the game the launcher runs.
Outcome<void> check_bucket_transport(const std::string& web_url, const ClientSource& source) {
  if (http::is_https(web_url) && !http::is_https(source.url))
    return fail(ErrorKind::bad_publication,
                source.url + ": the bucket of an https accounts site must be https too.");
  return {};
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
          {"total", progress.total},
          {"received", progress.received}};
}

UpdateJob::UpdateJob(fs::path folder, Events& events, UpdateOptions options)
    : folder_(std::move(folder)), events_(events), options_(std::move(options)) {
  options_.limits.stop = stop_.get_token();
  if (options_.transfers == 0) options_.transfers = kDefaultTransfers;
}

void UpdateJob::pass(UpdatePoint point) const {
  if (options_.seam) options_.seam(point, stop_.get_token());
}

Error UpdateJob::outcome_of(Error error) const {
  if (stop_requested()) return {ErrorKind::cancelled, std::string(kUpdateCancelled)};
  return error;
}

Outcome<ClientSource> UpdateJob::source_of(const std::string& web_url) const {
  // An empty name would make the client folder the one that holds every site's client.
  if (folder_.filename().empty())
    return fail(ErrorKind::bad_publication,
                "The accounts site address " + web_url + " names no site.");
  report_progress(events_, {"checking", "", 0, 0});
  auto source = web::client_source(web_url, options_.limits);
  if (!source) return std::unexpected(outcome_of(std::move(source.error())));
  if (auto safe = check_bucket_transport(web_url, *source); !safe)
    return std::unexpected(std::move(safe.error()));
  return source;
}

Outcome<void> UpdateJob::update_from_site(const std::string& web_url) {
  // One connection for the client source, the listing and every download where the site and
  // its bucket are one host, rather than one each.
  const http::KeepConnections keep;
  auto source = source_of(web_url);
  if (!source) return std::unexpected(std::move(source.error()));
  return update_from(*source);
}

Outcome<Changes> UpdateJob::verify_from_site(const std::string& web_url) {
  const http::KeepConnections keep;
  auto source = source_of(web_url);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto checked = run_from(*source, Aim::verify); !checked)
    return std::unexpected(checked.error());
  return changes_;
}

std::optional<ReleasePin> UpdateJob::pinned() const {
  if (options_.pins) {
    const ReleasePins pins = load_release_pins(*options_.pins);
    if (const auto pin = pins.find(folder_.filename().string()); pin != pins.end())
      return pin->second;
  }
  if (!options_.built_in_key.empty()) return ReleasePin{options_.built_in_key, 0, ""};
  return std::nullopt;
}

Outcome<void> UpdateJob::keep_pin(const ReleasePin& pin) const {
  if (!options_.pins) return {};
  if (auto kept = set_release_pin(*options_.pins, folder_.filename().string(), pin); !kept)
    return fail(ErrorKind::file_system, kept.error());
  return {};
}

Outcome<std::optional<TrustedRelease>> UpdateJob::trusted_release(
    const ClientSource& source) const {
  auto manifest = fetch_release(source, options_.limits);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::optional<ReleasePin> pin = pinned();
  const std::optional<std::string>& text = *manifest;
  if (!text) {
    if (pin) return std::unexpected(unsigned_release(release_url(source)));
    return std::nullopt;
  }
  auto trusted = trust_release(release_url(source), *text, pin, platform::now_seconds());
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  // Pinned as soon as it is trusted: a later release must be signed by this key, whether or not
  // this one is ever installed in full.
  if (trusted->pin != pin)
    if (auto kept = keep_pin(trusted->pin); !kept) return std::unexpected(std::move(kept.error()));
  return std::move(*trusted);
}

Outcome<void> UpdateJob::update_from(const ClientSource& source) {
  return run_from(source, Aim::update);
}

Outcome<void> UpdateJob::run_from(const ClientSource& source, Aim aim) {
  // One connection to the bucket for the release or listing and every download, rather than one
  // each.
  const http::KeepConnections keep;
  // Read while the release comes. The lock is not needed for it: the record vouches for nothing
  // that the files' identities do not confirm, and only a record written under the lock is kept.
  auto earlier = std::async(std::launch::async | std::launch::deferred,
                            [this] { return VerifiedFiles::load(folder_); });
  auto trusted = trusted_release(source);
  if (!trusted) return std::unexpected(outcome_of(std::move(trusted.error())));
  const std::optional<TrustedRelease>& release = *trusted;
  auto objects = release ? release_objects(release->release, source.game)
                         : list_bucket(source, options_.limits);
  if (!objects) return std::unexpected(outcome_of(std::move(objects.error())));
  // Taken once there is something to compare: an update that fails before leaves nothing behind.
  auto lock = lock_client_folder(folder_, stop_.get_token());
  if (!lock) return std::unexpected(outcome_of(std::move(lock.error())));
  // What this run learns of the files' digests is kept however it ends.
  const VerifiedFiles recorded = earlier.get();
  VerifiedFiles verified;
  auto updated = update_locked(source, std::move(*objects), release, aim, recorded, verified);
  // A record that cannot be written costs only hashing the files again.
  [[maybe_unused]] const auto saved = verified.save(folder_, recorded);
  if (!updated) return std::unexpected(outcome_of(std::move(updated.error())));
  return {};
}

FileCheck UpdateJob::file_check(Aim aim, const VerifiedFiles& earlier, VerifiedFiles& verified,
                                bool signed_sizes) const {
  const std::uint64_t now = platform::now_seconds();
  FileCheck check{
      .earlier = earlier,
      .next = verified,
      .in_full = aim == Aim::verify || options_.check_in_full || earlier.full_check_due(now),
      .signed_sizes = signed_sizes,
      .stop = stop_.get_token(),
      .before_each_hash = [this] { pass(UpdatePoint::hashing); }};
  if (check.in_full)
    verified.checked_in_full(now);
  else
    verified.carry_full_check(earlier);
  // Only a check the player asked for tells how far it is: an update's stays "checking".
  if (aim == Aim::verify)
    check.on_read = [this](std::uint64_t read, std::uint64_t total) {
      report_progress(events_, {"verifying", "", read, total, read});
    };
  return check;
}

Outcome<void> UpdateJob::update_locked(const ClientSource& source,
                                       std::vector<BucketObject> objects,
                                       const std::optional<TrustedRelease>& trusted, Aim aim,
                                       const VerifiedFiles& earlier, VerifiedFiles& verified) {
  const std::stop_token stop = stop_.get_token();
  const Error cancelled{ErrorKind::cancelled, std::string(kUpdateCancelled)};
  if (stop.stop_requested()) return std::unexpected(cancelled);
  auto planned = plan_update(folder_, source, std::move(objects),
                             file_check(aim, earlier, verified, trusted.has_value()));
  if (!planned) return std::unexpected(planned.error());
  if (trusted) name_block_indexes(*planned, trusted->release, source.game);
  plan_patches(*planned, source, options_.limits);
  const Plan& plan = *planned;
  if (stop.stop_requested()) return std::unexpected(cancelled);
  changes_ = {plan.downloads.size(), plan.total};
  if (aim == Aim::verify) return {};
  const auto resumed = remove_stale_part_files(folder_, plan);
  if (auto room = check_free_space(plan, resumed); !room) return room;

  Pool pool(plan.downloads.size(), options_.transfers, options_.limits.stall,
            options_.least_rate == 0 ? kLeastDownloadRate : options_.least_rate);
  Board board(folder_, plan, events_, stop, options_, pool, verified);
  download_all(plan, source, board, pool, download_limits(options_.limits, options_.cap),
               options_.transfers);
  if (auto failure = board.failure()) return std::unexpected(std::move(*failure));
  if (stop.stop_requested()) return std::unexpected(cancelled);

  const auto going_on = [&] {
    pass(UpdatePoint::cleaning);
    return !stop.stop_requested();
  };
  remove_unlisted(folder_, plan.kept, going_on);
  pass(UpdatePoint::before_ready);
  // Cancelled after the last file came in: the client is whole, but the player asked for no game.
  if (stop.stop_requested()) return std::unexpected(cancelled);
  // From now on no older release, nor other files under this version, is taken from the site.
  if (trusted && trusted->installed != trusted->pin)
    if (auto kept = keep_pin(trusted->installed); !kept) return kept;
  report_progress(events_, {"ready", "", plan.total, plan.total, board.received()});
  return {};
}

}  // namespace velmora
