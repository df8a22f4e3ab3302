// The files of a client folder as an update sees them: where a listed key goes, what a listed
// ETag vouches for, the digest of a local copy, the part file's resume record, and the clean-up of
// what the listing does not name.
#pragma once

#include "bucket.hpp"
#include "platform.hpp"
#include "sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The local files that a listing names, compared piece by piece as the file system compares
// names: on Windows "Data/a.pak" on disk is the listed "data/a.pak".
using KeptSet = std::set<std::filesystem::path, platform::PathOrder>;

// `rel_key` as a path under `folder`, or none when any "/"-separated piece is empty, "." or "..",
// or holds ":", a backslash or a NUL.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& folder,
                                                std::string_view rel_key);

// A listed object's place in the client folder.
struct PlacedObject {
  std::size_t index;  // in the listing
  std::filesystem::path path;
  std::string rel_key;  // the key below the published prefix
};

// A listing laid out in a client folder as an update lays it out. A key that names no safe place
// (see local_path) is left out; but for a folder marker (a key ending in "/" and of no bytes, as
// S3 consoles make), it is in `unplaced`. `faults` holds, in the listing's order, each reason why
// no update could install the client as it is published: a key that is both a file and a
// folder, a name longer than a file system takes (its part file's included), a path longer than
// the system takes, two keys that land on one local file. Each is a whole sentence that names the
// publication's fault.
struct Layout {
  std::vector<PlacedObject> placed;  // in the listing's order
  std::vector<std::size_t> unplaced;
  std::vector<std::string> faults;
};
Layout lay_out(const std::filesystem::path& folder, std::string_view prefix,
               const std::vector<BucketObject>& objects);

// The file's digest of `kind` in lower-case hexadecimal digits, or none when it cannot be read, is
// not a regular file, or is a link (folders on the way may be links), or when `stop` is asked for
// before the last piece. `on_read` hears of each piece's bytes as they are hashed.
std::optional<std::string> file_digest(
    const std::filesystem::path& file, DigestKind kind, const std::stop_token& stop = {},
    const std::function<void(std::uint64_t bytes)>& on_read = {});

// The folders between `folder` and `path`, nearest to `folder` first.
std::vector<std::filesystem::path> folders_between(const std::filesystem::path& folder,
                                                   const std::filesystem::path& path);

// The folders between `folder` and each kept file, which no part file and no clean-up may take.
KeptSet listed_folders(const std::filesystem::path& folder, const KeptSet& kept);

// Deletes every file under `folder` that `kept` does not hold. Folders stay. A link is never
// followed: one that leads to kept files (a folder the player moved elsewhere) stays, any other is
// deleted as a link. Failures are passed over. `going_on`, when given, is asked before each
// deletion; once it says no, the rest stays.
void remove_unlisted(const std::filesystem::path& folder, const KeptSet& kept,
                     const std::function<bool()>& going_on = {});

// Deletes every resume record under `folder` that `kept` does not hold, with the part file beside
// it unless `kept` holds that: left by a download of an object that is now current or no longer
// listed, nothing will resume them. Links are never followed. Failures are passed over.
void remove_leftover_part_files(const std::filesystem::path& folder, const KeptSet& kept);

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

// The name that a download of `file` is written to first until it is verified: its extension
// replaced by "part". The update lengthens it where another file holds it.
std::filesystem::path part_file(const std::filesystem::path& file);

// Beside a part file whose download may be resumed: the object it holds the start of.
std::filesystem::path resume_record(const std::filesystem::path& part);

}  // namespace velmora
