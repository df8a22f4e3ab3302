// Bringing a site's local game client up to date with what the site publishes in its bucket:
// keep the files whose digest matches the listing, download and verify the others, delete what
// the listing does not name, and report progress as "update" events.
#pragma once

#include "events.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "web.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

// The payload of the "update" event.
struct Progress {
  std::string stage;  // "checking", "downloading" or "ready"
  std::string file;   // the file being downloaded, as the page shows it
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

OrderedJson to_json(const Progress& progress);

// Sends an "update" event. A listener that fails never stops the update.
void report_progress(Events& events, const Progress& progress);

// The local files that a listing names, compared piece by piece as the file system compares
// names: on Windows "Data/a.pak" on disk is the listed "data/a.pak".
using KeptSet = std::set<std::filesystem::path, platform::PathOrder>;

// `rel_key` as a path under `folder`, or none when any "/"-separated piece is empty, "." or "..",
// or holds ":", a backslash or a NUL.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& folder,
                                                std::string_view rel_key);

// The file's digest of `kind` in lower-case hexadecimal digits, or none when it cannot be read, is
// not a regular file, or is a link (folders on the way may be links).
std::optional<std::string> file_digest(const std::filesystem::path& file, DigestKind kind);

// Deletes every file under `folder` that `kept` does not hold. Folders stay. A link is never
// followed: one that leads to kept files (a folder the player moved elsewhere) stays, any other is
// deleted as a link. Failures are passed over.
void remove_unlisted(const std::filesystem::path& folder, const KeptSet& kept);

// How many files an update downloads at once unless told otherwise: on a distant bucket each file
// costs a round trip, which several transfers at once overlap (bench/README.md, "pool").
inline constexpr std::size_t kDefaultTransfers = 8;

// What an update that a Cancel stopped answers, whatever broke off then.
inline constexpr std::string_view kUpdateCancelled = "The update was cancelled.";

// `failure`, or kUpdateCancelled when the update was asked to stop (`limits.stop`).
std::string update_failure(const http::Limits& limits, std::string failure);

// Room kept free beyond the bytes still to download: the file system's own blocks, and the old
// copies of changed files, each of which goes only when its new copy is moved into place.
inline constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

// Makes `folder` equal to the client published at `source`, downloading up to `transfers` files at
// once (0: kDefaultTransfers). A part file that an earlier update left with its resume record is
// resumed from where it stops. The caller has sent the "checking"
// step (report_progress) before it asked the site for the source; this sends the "downloading"
// steps and "ready". Two updates of one folder, in this process or another, run one after the
// other. A link to a folder inside the client folder is followed; a link at a listed file's place
// is replaced, never written through. Before any download, the bytes still to come (and the
// margin) must fit in the free space of the folder's file system. When `limits.stop` turns true,
// the update ends at its next step with kUpdateCancelled; part files and their records stay.
std::expected<void, std::string> update_client(const std::filesystem::path& folder,
                                               const ClientSource& source, Events& events,
                                               const http::Limits& limits = {},
                                               std::size_t transfers = 0);

}  // namespace velmora
