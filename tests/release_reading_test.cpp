// The release manifest read and judged on its own, on both systems: the manifests in
// tests/data/release were signed once by velmora-publish (their private keys thrown away), so the
// Windows build's CNG must verify exactly what OpenSSL signed.
#include "release.hpp"
#include "signature.hpp"
#include "test_support.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;

const fs::path kFixtures = VELMORA_RELEASE_FIXTURES;
constexpr std::string_view kUrl = "https://bucket.example/game/velmora-release.json";
// A fixed time before kExpires, so the verdicts do not depend on the day the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;
// Passed as the current time it must already count as expired: a release is good until the second
// before this one.
constexpr std::uint64_t kExpires = 4'909'304'267;  // that of every fixture

std::string fixture(const std::string& name) { return read_text_file(kFixtures / name); }

// The file ends in a newline, which has to go because the key is compared as text with the one in
// a manifest.
std::string pinned_key() {
  std::string line = fixture("key.txt");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Keeps just the refusal's text, or nothing on success, so that a whole outcome can be compared
// with a table row by ==.
std::expected<void, std::string> judged(const std::string& manifest,
                                        const std::optional<ReleasePin>& pin,
                                        std::uint64_t now = kNow) {
  auto trusted = trust_release(kUrl, fixture(manifest), pin, now);
  if (!trusted) return std::unexpected(trusted.error().text);
  return {};
}

TEST(ReleaseReading, TheFixturesAreJudgedAlikeOnEverySystem) {
  const std::string url(kUrl);
  const std::string tampered =
      url + " does not match its signature: the published client may have been tampered with.";
  const std::string foreign = url +
                              " is signed by another key than this site's releases: the "
                              "published client may have been tampered with.";
  // Version 3 is one below that of signed.json, so the manifest counts as an update and the empty
  // files digest is not compared. The digest matters at an equal version, as in the row pinned at
  // 4.
  const ReleasePin at_first_key{pinned_key(), 3, ""};
  // The foreign-rotation.json rows differ in the pin alone. Without a pin there is no earlier key
  // to hold the manifest to, so it is accepted; with the first key pinned, its rotation does not
  // lead from that key and it is refused.
  const struct {
    const char* manifest;
    std::optional<ReleasePin> pin;
    std::uint64_t now;
    std::expected<void, std::string> outcome;
  } cases[] = {
      {"signed.json", std::nullopt, kNow, {}},
      {"signed.json", at_first_key, kNow, {}},
      {"signed.json", ReleasePin{pinned_key(), 5, ""}, kNow,
       std::unexpected(url + " is version 4, older than version 5 installed from this site.")},
      {"signed.json", ReleasePin{pinned_key(), 4, "another release"}, kNow,
       std::unexpected(url + " is version 4 with other files than version 4 installed from this "
                             "site.")},
      {"signed.json", at_first_key, kExpires,
       std::unexpected(url + " expired on 2125-07-27: the publisher must sign the release again.")},
      {"tampered.json", std::nullopt, kNow, std::unexpected(tampered)},
      {"tampered.json", at_first_key, kNow, std::unexpected(tampered)},
      {"rotated.json", at_first_key, kNow, {}},
      {"foreign-rotation.json", at_first_key, kNow, std::unexpected(foreign)},
      {"foreign-rotation.json", std::nullopt, kNow, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.manifest) + (c.pin ? " pinned at version " : " unpinned ") +
                 (c.pin ? std::to_string(c.pin->version) : ""));
    EXPECT_EQ(judged(c.manifest, c.pin, c.now), c.outcome);
  }
}

TEST(ReleaseReading, WhatTheFixtureReleaseNames) {
  const auto trusted =
      trust_release(kUrl, fixture("rotated.json"), ReleasePin{pinned_key(), 4, ""}, kNow);
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->release.version, 5u);
  EXPECT_EQ(trusted->release.expires, kExpires);
  EXPECT_NE(trusted->installed.key, pinned_key());
  // The rotated key is in the pin at once, but the pin's version stays at 4, the one installed
  // before. Release 5 is not yet on disk at this point, so the pin must not claim it.
  EXPECT_EQ(trusted->pin.key, trusted->installed.key);
  EXPECT_EQ(trusted->pin.version, 4u);
  // Each path gets the bucket prefix in front, so data/one.map becomes the key game/data/one.map,
  // with the digest and size the release names.
  const auto objects = release_objects(trusted->release, "game/");
  ASSERT_TRUE(objects);
  EXPECT_EQ(*objects,
            (std::vector<BucketObject>{
                {"game/data/one.map",
                 "90e57d258295412e450c140f36b4978caef58c1fa628955fcccbeb92fd112196", 9},
                {"game/velmora-client.exe",
                 "50fda23bf0a5115d4f893dc10d122c10a4705f47688f5620e80611c092d4053e", 11}}));
}

// What is not a signed release at all is refused before any signature check, naming what is
// wrong; a signature or key of the wrong size never verifies.
TEST(ReleaseReading, WhatIsNoSignedReleaseIsNamed) {
  const std::string url(kUrl);
  const std::string key = pinned_key();
  // Has the right length but is no real signature, so it passes a check of its size and must fail
  // in the verification itself.
  const std::string signature = encode_base64(std::string(kSignatureBytes, '\x01'));
  // The release is encoded here, while key and signature go in as given, so a case can pass values
  // of the wrong size.
  const auto manifest = [&](const std::string& release, const std::string& with_key,
                            const std::string& with_signature) {
    return R"({"release": ")" + encode_base64(release) + R"(", "key": ")" + with_key +
           R"(", "signature": ")" + with_signature + R"(", "rotations": []})";
  };
  // A key of the wrong size is named as malformed, but a signature of the wrong size reads like a
  // failed verification. In the row with release "%%" the key is empty as well, and the release is
  // the one reported, so it is decoded first.
  const struct {
    const char* label;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"not JSON", "<Error>NoSuchKey</Error>", "is not a signed release: "},
      {"no rotations", R"({"release": "", "key": "", "signature": ""})",
       "is not a signed release: missing field `rotations`."},
      {"release not base64", R"({"release": "%%", "key": "", "signature": "", "rotations": []})",
       "is not a signed release: release: not base64."},
      {"a key of another size", manifest("{}", encode_base64("short"), signature),
       "is not a signed release: key: not a public key."},
      {"a signature of another size", manifest("{}", key, encode_base64("short")),
       "does not match its signature: the published client may have been tampered with."},
      {"a signature that is not the key's", manifest("{}", key, signature),
       "does not match its signature: the published client may have been tampered with."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No pin is given, so these refusals hold for a first install too.
    const auto trusted = trust_release(kUrl, c.text, std::nullopt, kNow);
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().kind, ErrorKind::bad_publication);
    // Only the start is compared, because the first row's text goes on with the JSON parser's own
    // words.
    EXPECT_TRUE(trusted.error().text.starts_with(url + " " + c.refusal)) << trusted.error().text;
  }
}

// Behind a good signature, the release itself is read strictly: a digest that is not 64
// lower-case digits or a size that is not a whole number is refused, and a release without the
// program publishes no game.
TEST(ReleaseReading, TheReleaseBehindTheSignatureIsReadStrictly) {
  // An expiry of 2 lies far in the past and does no harm: read_release is given no clock and
  // judges the form alone.
  const struct {
    const char* label;
    std::string text;
    bool reads;
  } cases[] = {
      {"upper-case digest",
       R"({"version": 1, "expires": 2, "files": [{"path": "a", "size": 1, "sha256": ")" +
           std::string(64, 'A') + R"("}]})",
       false},
      {"short digest",
       R"({"version": 1, "expires": 2, "files": [{"path": "a", "size": 1, "sha256": "ab"}]})",
       false},
      {"negative size",
       R"({"version": 1, "expires": 2, "files": [{"path": "a", "size": -1, "sha256": ")" +
           std::string(64, 'a') + R"("}]})",
       false},
      {"a version in words", R"({"version": "1", "expires": 2, "files": []})", false},
      {"no files", R"({"version": 1, "expires": 2, "files": []})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_release(c.text).has_value(), c.reads);
  }
  // An empty file list reads well in the table above; it is turning it into bucket objects that
  // fails, since the program is not among the files.
  EXPECT_EQ(release_objects({1, 2, {}}, "game/"),
            std::unexpected(Error{ErrorKind::bad_publication, std::string(kNotPublished)}));
}

}  // namespace
}  // namespace velmora
