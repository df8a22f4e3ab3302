// A bucket's release manifest, read and judged as an update judges it, with no pin and with a
// pin: whatever is trusted verifies with its own signature and key, is no older than the pin and
// unexpired, and reads back as written; the release reader, which only a good signature reaches,
// is also fed the bytes themselves.
#include "check.hpp"
#include "release.hpp"
#include "signature.hpp"

using namespace velmora;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

void check_release_reader(std::string_view text) {
  const auto release = read_release(text);
  if (!release) return;
  FUZZ_CHECK(read_release(release_text(*release)) == release);
  const auto objects = release_objects(*release, "game/");
  if (!objects) return;
  for (const BucketObject& object : *objects) {
    FUZZ_CHECK(object.key.starts_with("game/"));
    FUZZ_CHECK(object.key != "game/" + std::string(kReleaseManifest));
    FUZZ_CHECK(object.etag.size() == 64);
  }
}

void check_trusted(std::string_view text, const std::optional<ReleasePin>& pin) {
  const auto trusted =
      trust_release("https://bucket.example/game/velmora-release.json", text, pin, kNow);
  if (!trusted) {
    FUZZ_CHECK(trusted.error().kind == ErrorKind::bad_publication);
    return;
  }
  const auto manifest = read_manifest(text);
  FUZZ_CHECK(manifest.has_value());
  FUZZ_CHECK(trusted->release.expires > kNow);
  FUZZ_CHECK(trusted->installed.key == manifest->key);
  FUZZ_CHECK(
      signature_verifies(*read_public_key(manifest->key), manifest->release, manifest->signature));
  if (pin) FUZZ_CHECK(trusted->release.version >= pin->version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_release_reader(text);
  if (auto manifest = read_manifest(text))
    FUZZ_CHECK(read_manifest(manifest_text(*manifest)) == manifest);
  check_trusted(text, std::nullopt);
  // A key no input can sign with, at a version past most.
  check_trusted(text, ReleasePin{std::string(88, 'A'), 5, "x"});
  return 0;
}
