// A site's signed release: the manifest that its publisher signs offline, naming every file of
// the client with its size and SHA-256. Its signature is checked before anything in it is read,
// and it is judged against what the launcher trusts of the site: the key pinned to it (or one
// that key handed over to), the release installed last, and its expiry. A verified release
// stands in for the bucket's listing: its digests, not the store's ETags, vouch for the files.
#pragma once

#include "bucket.hpp"
#include "error.hpp"
#include "http.hpp"
#include "store.hpp"
#include "web.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The manifest's name, after the game's prefix; it is never a file of the client.
inline constexpr std::string_view kReleaseManifest = "velmora-release.json";

// Far beyond the manifest of any real game (10,000 files take about 1.5 MB), and bounded so that a
// site cannot fill the memory. A slow link still brings that much within the time bound.
inline constexpr std::uint64_t kMaxReleaseManifest = std::uint64_t{64} << 20;
inline constexpr std::chrono::seconds kReleaseManifestTime{600};

// A large file's block index, an object of its own beside the file ("{path}.blocks"), as trusted
// as the release that names its size and digest.
struct BlockIndexRef {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const BlockIndexRef&) const = default;
};

// Where a file's block index lies, below the game's prefix.
std::string block_index_path(std::string_view path);

struct ReleaseFile {
  std::string path;  // below the game's prefix, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of ReleaseFile{...} without it
  std::optional<BlockIndexRef> blocks = std::nullopt;
  bool operator==(const ReleaseFile&) const = default;
};

struct Release {
  std::uint64_t version = 0;  // raised by the publisher at each release
  std::uint64_t expires = 0;  // seconds since 1970 (UTC); not valid from then on
  std::vector<ReleaseFile> files;
  bool operator==(const Release&) const = default;
};

// A key's hand-over to the key that follows it: the earlier key's signature of
// rotation_message(key).
struct KeyRotation {
  std::string key;        // the next key, as its line of text
  std::string signature;  // by the earlier key
  bool operator==(const KeyRotation&) const = default;
};

// The manifest as the bucket holds it, its signature not yet checked: the release's exact bytes,
// so that no canonical form of JSON is needed, and the signature over them.
struct SignedRelease {
  std::string release;    // the release as JSON text
  std::string key;        // the signer's public key, as its line of text
  std::string signature;  // by that key, over `release`
  std::vector<KeyRotation> rotations;
  bool operator==(const SignedRelease&) const = default;
};

// A public key as one line of text (base64 of the point) and back; none for a line that spells
// no point of the key's size.
std::string public_key_line(std::string_view key);
std::optional<std::string> read_public_key(std::string_view line);

// What a key signs to hand over to `next_key` (a line): never the text of a release, which is
// JSON.
std::string rotation_message(std::string_view next_key);

// The manifest's text and the release's, as written; each read back as it was written.
std::string manifest_text(const SignedRelease& manifest);
std::expected<SignedRelease, std::string> read_manifest(std::string_view text);
std::string release_text(const Release& release);
std::expected<Release, std::string> read_release(std::string_view text);

// What stands for a release's files, whatever its version, expiry and block indexes: the SHA-256
// of their list as release_text writes it.
std::string files_digest(const Release& release);

// A release that may be installed, and what is to be kept of the site once it is.
struct TrustedRelease {
  Release release;
  ReleasePin pin;        // the key now trusted; the version and release installed before
  ReleasePin installed;  // the same key, with this release
};

// The manifest at `url` judged against what is pinned to its site, at `now` (seconds since
// 1970): refused as a bad publication, with the text the player reads, when it does not verify,
// is signed by a key that the pin does not lead to, has expired, or is older than the release
// installed last or other files under its version.
Outcome<TrustedRelease> trust_release(std::string_view url, std::string_view text,
                                      const std::optional<ReleasePin>& pinned, std::uint64_t now);

// What a site whose releases were signed answers when it publishes no manifest.
Error unsigned_release(std::string_view url);

// Where the bucket holds the manifest.
std::string release_url(const ClientSource& source);

// The manifest's text; none when the bucket has none (404, or 403 where reading a missing key
// is forbidden).
Outcome<std::optional<std::string>> fetch_release(const ClientSource& source, http::Limits limits);

// The release's files as a listing of the bucket would give them, each with its SHA-256 in place
// of the ETag; the manifest itself is left out. Fails with "The game is not published on this
// site yet." when the client's program is not among them.
Outcome<std::vector<BucketObject>> release_objects(const Release& release, std::string_view game);

}  // namespace velmora
