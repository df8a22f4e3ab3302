#include "update.hpp"

#include "bucket.hpp"
#include "download.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "tasks.hpp"
#include "text.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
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

// The digests of the files, read on every core at once: the check reads every listed file in
// full at every Play, and one core hashes slower than the disk and page cache deliver. A file that
// cannot be hashed, for whatever reason, has no digest and so counts as different.
struct ToHash {
  fs::path file;
  DigestKind kind;
};

std::vector<std::optional<std::string>> digests_of(const std::vector<ToHash>& files,
                                                   const http::Limits& limits) {
  std::vector<std::optional<std::string>> digests(files.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; !http::stopped(limits) && (i = next++) < files.size();) {
      try {
        digests[i] = file_digest(files[i].file, files[i].kind);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): left without a digest
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  run_together(std::min(cores, files.size()), work);
  return digests;
}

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
    fs::path part = download.path;
    part.replace_extension("part");
    while (!is_free(part) || !is_free(resume_record(part))) part += ".part";
    taken.insert(part);
    taken.insert(resume_record(part));
    download.part = std::move(part);
  }
}

// An object listed only with the ETag of an upload in parts could never be verified: it would be
// downloaded in vain at every Play. The update refuses it before any download, naming it.
std::expected<void, std::string> check_verifiable(const BucketObject& object) {
  if (!is_multipart_etag(object.etag)) return {};
  return std::unexpected(object.key +
                         " cannot be verified: the store lists it as uploaded in parts. The "
                         "publisher must upload it in one piece.");
}

std::expected<Plan, std::string> plan_update(const fs::path& folder, const ClientSource& source,
                                             std::vector<BucketObject> objects,
                                             const http::Limits& limits) {
  // Where each object goes (none for a key without a safe place), then the digests of the local
  // files that could be current, all at once; the plan itself follows the listing's order.
  std::vector<Download> placed;
  std::vector<ToHash> to_hash;
  for (BucketObject& object : objects) {
    std::string rel_key =
        object.key.starts_with(source.game) ? object.key.substr(source.game.size()) : object.key;
    auto path = local_path(folder, rel_key);
    if (!path) continue;
    if (auto verifiable = check_verifiable(object); !verifiable)
      return std::unexpected(verifiable.error());
    to_hash.push_back({*path, listed_digest(object.etag).kind});
    placed.push_back({std::move(object), std::move(*path), std::move(rel_key)});
  }
  const auto digests = digests_of(to_hash, limits);
  std::map<fs::path, const std::optional<std::string>*> digest_of;
  for (std::size_t i = 0; i < to_hash.size(); ++i) digest_of.emplace(to_hash[i].file, &digests[i]);

  Plan plan;
  for (Download& download : placed) {
    plan.kept.insert(download.path);
    const auto digest = digest_of.find(download.path);
    if (digest != digest_of.end() && *digest->second == listed_digest(download.object.etag).hex)
      continue;
    plan.total = add_up(plan.total, download.object.size);
    plan.downloads.push_back(std::move(download));
  }
  plan.folders = listed_folders(folder, plan.kept);
  name_part_files(plan);
  return plan;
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

// Every download of the plan, `transfers` at a time, each transfer over a connection of its own,
// in the plan's order; until one fails, after which the others stop at their next step.
void download_all(const fs::path& folder, const Plan& plan, const ClientSource& source,
                  Board& board, const http::Limits& limits, std::size_t transfers) {
  std::atomic<std::size_t> next = 0;
  std::mutex layout;  // folders made and cleared one download at a time
  const auto work = [&] {
    const http::KeepConnections keep;
    for (std::size_t i;
         !board.failed() && !http::stopped(limits) && (i = next++) < plan.downloads.size();) {
      const Download& each = plan.downloads[i];
      const auto make_room = [&]() -> std::expected<void, std::string> {
        const std::lock_guard guard(layout);
        clear_the_way(folder, each.path, plan);
        return platform::create_folders(each.path.parent_path());
      };
      try {
        download_file(each, source.url + "/" + percent_encode(each.object.key), board, limits,
                      make_room);
      } catch (const std::exception& error) {  // on a helper thread, where it would end the process
        board.fail(error.what());
      }
    }
  };
  run_together(std::min(transfers, plan.downloads.size()), work);
}

// The space left to the user on the file system that `path` is on, or none when it cannot be told.
// The client folder may not exist yet: its nearest existing parent is asked.
std::optional<std::uint64_t> free_space(fs::path path) {
  std::error_code error;
  while (!fs::exists(path, error) && path.has_relative_path()) path = path.parent_path();
  const fs::space_info space = fs::space(path, error);
  if (error) return std::nullopt;
  return space.available;
}

// Fails before any download when what is still to come cannot fit: a disk filled midway would
// leave the player with neither the old client nor the new one. Where the free space cannot be
// told, the writes themselves will say.
std::expected<void, std::string> check_free_space(const fs::path& folder, const Plan& plan) {
  std::uint64_t needed = 0;
  for (const Download& download : plan.downloads)
    needed = add_up(needed, download.object.size - resumable_bytes(download));
  if (needed == 0) return {};
  needed = add_up(needed, kFreeSpaceMargin);
  const auto free = free_space(folder);
  if (!free || *free >= needed) return {};
  return std::unexpected("Not enough free space: the update needs " + megabytes(needed) + ", " +
                         megabytes(*free) + " are free.");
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

std::optional<std::string> file_digest(const fs::path& file, DigestKind kind) {
  Digest digest(kind);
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

std::string update_failure(const http::Limits& limits, std::string failure) {
  return http::stopped(limits) ? std::string(kUpdateCancelled) : std::move(failure);
}

std::expected<void, std::string> update_client(const fs::path& folder, const ClientSource& source,
                                               Events& events, const http::Limits& limits,
                                               std::size_t transfers) {
  const auto cancelled = [&] { return std::unexpected(update_failure(limits, {})); };
  // One connection to the bucket for the listing and every download, rather than one each.
  const http::KeepConnections keep;
  auto objects = list_bucket(source, limits);
  if (!objects) return std::unexpected(update_failure(limits, objects.error()));

  // Taken once there is something to compare: an update that fails before leaves nothing behind.
  auto lock = lock_client_folder(folder);
  if (!lock) return std::unexpected(lock.error());
  if (http::stopped(limits)) return cancelled();
  const auto planned = plan_update(folder, source, std::move(*objects), limits);
  if (!planned) return std::unexpected(planned.error());
  const Plan& plan = *planned;
  if (http::stopped(limits)) return cancelled();
  if (auto room = check_free_space(folder, plan); !room) return room;
  Board board(events, plan.total);
  download_all(folder, plan, source, board, download_limits(limits),
               transfers == 0 ? kDefaultTransfers : transfers);
  if (auto failure = board.failure())
    return std::unexpected(update_failure(limits, std::move(*failure)));
  // Cancelled after the last file came in: the client is whole, but the player asked for no game.
  if (http::stopped(limits)) return cancelled();
  remove_unlisted_below(folder, plan.kept, plan.folders);
  report_progress(events, {"ready", "", plan.total, plan.total});
  return {};
}

}  // namespace velmora
