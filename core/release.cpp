/*
 * Turns a site's signed manifest into a release that may be installed, or into an error with its
 * text. fetch_release brings the manifest, and trust_release parses the envelope, checks its
 * signature, ties its key to the pin, and only then reads the release inside and judges its
 * expiry, version and files. release_objects lists a release's files as bucket objects.
 * manifest_text and release_text write what the readers take back. The functions share no state:
 * what is remembered of a site comes in and goes out as a ReleasePin.
 */
#include "release.hpp"

#include "json.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {

constexpr std::size_t kSha256Digits = 64;

// Upper-case digits fail as well, so that a digest has one spelling only.
bool is_sha256_hex(std::string_view text) {
  return text.size() == kSha256Digits && std::ranges::all_of(text, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

std::expected<std::string, std::string> read_base64(const Json& value) {
  auto text = read_text(value);
  if (!text) return text;
  auto bytes = decode_base64(*text);
  if (!bytes) return std::unexpected(std::string("not base64"));
  return std::move(*bytes);
}

std::expected<KeyRotation, std::string> read_rotation(const Json& value) {
  auto fields = FieldReader::open(value, {"key", "signature"});
  if (!fields) return std::unexpected(fields.error());
  KeyRotation rotation;
  fields->text(rotation.key);
  fields->record(rotation.signature, read_base64);
  // The reads above are not checked one by one: a fault in them comes out of finish(), so the
  // record must not be used before it. The other readers here follow the same order, and look at a
  // digest's form only afterwards.
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return rotation;
}

std::expected<BlockIndexRef, std::string> read_block_index_ref(const Json& value) {
  auto fields = FieldReader::open(value, {"size", "sha256"});
  if (!fields) return std::unexpected(fields.error());
  BlockIndexRef ref;
  fields->count(ref.size);
  fields->text(ref.sha256);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  if (!is_sha256_hex(ref.sha256))
    return std::unexpected("sha256: not 64 lower-case hexadecimal digits");
  return ref;
}

std::expected<ReleaseFile, std::string> read_file(const Json& value) {
  auto fields = FieldReader::open(value, {"path", "size", "sha256"});
  if (!fields) return std::unexpected(fields.error());
  ReleaseFile file;
  fields->text(file.path);
  fields->count(file.size);
  fields->text(file.sha256);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  if (!is_sha256_hex(file.sha256))
    return std::unexpected("sha256: not 64 lower-case hexadecimal digits");
  // Only a large file has an index; a release signed before indexes has none.
  if (value.is_object() && value.contains("blocks")) {
    // An index that is there but malformed fails the whole file instead of counting as none. The
    // prefixes add up, as in "blocks: sha256: not 64 lower-case hexadecimal digits".
    auto blocks = read_block_index_ref(value["blocks"]);
    if (!blocks) return std::unexpected("blocks: " + blocks.error());
    file.blocks = std::move(*blocks);
  }
  return file;
}

// The day `seconds` falls on, in UTC, as the calendar writes it: "2027-01-31".
std::string utc_date(std::uint64_t seconds) {
  using namespace std::chrono;
  // Rounded down to whole days: 86399 is still 1970-01-01, and 86400 is 1970-01-02.
  const year_month_day day{floor<days>(sys_seconds(std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t{1} << 40)))))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The pinned key, handed over along the rotations that it and each key after it signed.
std::string trusted_key(const SignedRelease& manifest, const std::optional<ReleasePin>& pinned) {
  // With nothing pinned yet, the manifest's own key is taken, and the caller's comparison with it
  // then holds.
  if (!pinned) return manifest.key;
  std::string trusted = pinned->key;
  // One pass in the listed order, skipping a hand-over that the key trusted so far did not sign.
  // With K2 (signed by K1) and K3 (signed by K2) listed, a pin of K1 goes through both, and a pin
  // of K2 skips the first and still reaches K3. Listed the other way round, a pin of K1 would stop
  // at K2. The walk does not stop at the manifest's key either, so a manifest that lists a
  // hand-over has to be signed by the last key of the chain.
  for (const KeyRotation& rotation : manifest.rotations) {
    const auto from = read_public_key(trusted);
    if (from && signature_verifies(*from, rotation_message(rotation.key), rotation.signature))
      trusted = rotation.key;
  }
  return trusted;
}

Outcome<TrustedRelease> judged(std::string_view url, Release release, const ReleasePin& pin,
                               std::string digest, std::uint64_t now) {
  const std::string where(url);
  // The second of `expires` itself is already too late. This comes first, so a release both
  // expired and older is reported as expired.
  if (now >= release.expires)
    return fail(ErrorKind::bad_publication, where + " expired on " + utc_date(release.expires) +
                                                ": the publisher must sign the release again.");
  const std::string version = std::to_string(release.version);
  // With version 7 pinned, 6 is refused here, 7 passes only with the same files, and 8 may bring
  // other ones.
  if (release.version < pin.version)
    return fail(ErrorKind::bad_publication,
                where + " is version " + version + ", older than version " +
                    std::to_string(pin.version) + " installed from this site.");
  // An empty pinned digest means there is nothing to compare with, so the version alone decides.
  if (release.version == pin.version && !pin.release.empty() && digest != pin.release)
    return fail(ErrorKind::bad_publication, where + " is version " + version +
                                                " with other files than version " + version +
                                                " installed from this site.");
  // The digest may be moved only now that it has been compared, and the version is read before the
  // next line moves the release away. `pin` itself goes out with the earlier version and digest.
  ReleasePin installed{pin.key, release.version, std::move(digest)};
  return TrustedRelease{std::move(release), pin, std::move(installed)};
}

}  // namespace

std::string block_index_path(std::string_view path) { return std::string(path) + ".blocks"; }

std::string public_key_line(std::string_view key) { return encode_base64(key); }

std::optional<std::string> read_public_key(std::string_view line) {
  auto key = decode_base64(line);
  if (!key || key->size() != kPublicKeyBytes) return std::nullopt;
  return key;
}

// These are signed bytes: with another wording, trusted_key would skip the hand-overs signed under
// this one, and pins to the earlier keys would no longer lead to the new key.
std::string rotation_message(std::string_view next_key) {
  return "velmora key rotation to " + std::string(next_key);
}

std::string manifest_text(const SignedRelease& manifest) {
  OrderedJson rotations = OrderedJson::array();
  for (const KeyRotation& rotation : manifest.rotations)
    rotations.push_back({{"key", rotation.key}, {"signature", encode_base64(rotation.signature)}});
  // The release travels as base64 so that the very bytes that were signed come back, whatever its
  // own layout.
  return pretty({{"release", encode_base64(manifest.release)},
                 {"key", manifest.key},
                 {"signature", encode_base64(manifest.signature)},
                 {"rotations", std::move(rotations)}}) +
         "\n";
}

std::expected<SignedRelease, std::string> read_manifest(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  auto fields = FieldReader::open(*json, {"release", "key", "signature", "rotations"});
  if (!fields) return std::unexpected(fields.error());
  SignedRelease manifest;
  fields->record(manifest.release, read_base64);
  fields->text(manifest.key);
  fields->record(manifest.signature, read_base64);
  fields->record(manifest.rotations,
                 [](const Json& list) { return read_list<KeyRotation>(list, read_rotation); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return manifest;
}

// "blocks" is written only for a file that has an index, so a file without one gives the same text
// as before indexes. files_digest relies on that when it drops them.
std::string release_text(const Release& release) {
  OrderedJson files = OrderedJson::array();
  for (const ReleaseFile& file : release.files) {
    OrderedJson entry = {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}};
    if (file.blocks)
      entry["blocks"] = {{"size", file.blocks->size}, {"sha256", file.blocks->sha256}};
    files.push_back(std::move(entry));
  }
  return pretty(
      {{"version", release.version}, {"expires", release.expires}, {"files", std::move(files)}});
}

std::expected<Release, std::string> read_release(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  auto fields = FieldReader::open(*json, {"version", "expires", "files"});
  if (!fields) return std::unexpected(fields.error());
  Release release;
  fields->count(release.version);
  fields->count(release.expires);
  fields->record(release.files,
                 [](const Json& list) { return read_list<ReleaseFile>(list, read_file); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return release;
}

std::string files_digest(const Release& release) {
  // The indexes only help fetch the files: adding them to a release changes none of its files.
  Release files{0, 0, release.files};
  for (ReleaseFile& file : files.files) file.blocks.reset();
  // The digest covers the text itself, so the order of the files counts, and so do the layout and
  // field names of release_text. Changing those would make a release already installed look like
  // other files under the same version, which judged refuses.
  return sha256_hex(release_text(files));
}

Outcome<TrustedRelease> trust_release(std::string_view url, std::string_view text,
                                      const std::optional<ReleasePin>& pinned, std::uint64_t now) {
  const std::string where(url);
  const auto not_signed = [&](const std::string& why) {
    return fail(ErrorKind::bad_publication, where + " is not a signed release: " + why + ".");
  };
  auto manifest = read_manifest(text);
  if (!manifest) return not_signed(manifest.error());
  const auto key = read_public_key(manifest->key);
  if (!key) return not_signed("key: not a public key");
  // Nothing of the release is read before its signature is checked.
  if (!signature_verifies(*key, manifest->release, manifest->signature))
    return fail(ErrorKind::bad_publication,
                where +
                    " does not match its signature: the published client may have been "
                    "tampered with.");
  // The signature shows only that the holder of the manifest's own key signed it. This step
  // decides whether that key speaks for this site.
  const std::string trusted = trusted_key(*manifest, pinned);
  if (trusted != manifest->key)
    return fail(ErrorKind::bad_publication,
                where +
                    " is signed by another key than this site's releases: the published "
                    "client may have been tampered with.");
  auto release = read_release(manifest->release);
  if (!release) return not_signed("release: " + release.error());
  // The pin moves on to the key reached through the rotations but keeps the version and digest
  // installed before, which judged needs for its comparisons.
  ReleasePin pin = pinned.value_or(ReleasePin{});
  pin.key = trusted;
  // Taken in a statement of its own: among the arguments below, the release could be moved away
  // before it was hashed.
  std::string digest = files_digest(*release);
  return judged(url, std::move(*release), pin, std::move(digest), now);
}

Error unsigned_release(std::string_view url) {
  return {ErrorKind::bad_publication,
          std::string(url) +
              " is missing, though this site's releases are signed: the "
              "published client may have been tampered with."};
}

std::string release_url(const ClientSource& source) {
  // The game's prefix and the name are joined without a separator, so the prefix brings its own
  // "/": "demo/" gives "demo/velmora-release.json". release_objects joins its keys the same way.
  return source.url + "/" + percent_encode(source.game + std::string(kReleaseManifest));
}

Outcome<std::optional<std::string>> fetch_release(const ClientSource& source, http::Limits limits) {
  const std::string url = release_url(source);
  // `limits` is a copy, so these two bounds hold for the manifest alone and the caller's other
  // limits stay in force.
  limits.max_body = kMaxReleaseManifest;
  limits.total = kReleaseManifestTime;
  auto answer = get_public(url, limits);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A store answers 403 for a missing key where anyone may read objects but list only a prefix
  // (as the bucket policy in README.md allows), which a plain read does not name.
  if (answer->status == 404 || answer->status == 403) return std::nullopt;
  if (auto failed = http::status_failure(answer->status))
    return fail(ErrorKind::refused, url + ": " + *failed);
  // A good status does not mean that the body came: its failure is kept apart and reported as
  // unreachable, not as a refusal.
  if (!answer->body) return fail(ErrorKind::unreachable, url + ": " + answer->body.error());
  return std::move(*answer->body);
}

Outcome<std::vector<BucketObject>> release_objects(const Release& release, std::string_view game) {
  std::vector<BucketObject> objects;
  bool has_client = false;
  for (const ReleaseFile& file : release.files) {
    // Skipped before the client is looked for, so a release that lists only its manifest counts as
    // not published.
    if (file.path == kReleaseManifest) continue;
    has_client = has_client || file.path == kClientExe;
    objects.push_back({std::string(game) + file.path, file.sha256, file.size});
  }
  if (!has_client) return fail(ErrorKind::bad_publication, std::string(kNotPublished));
  return objects;
}

}  // namespace velmora
