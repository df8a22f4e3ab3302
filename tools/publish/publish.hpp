// The publisher's side of a signed release: a signing key, and the release manifest of a folder
// signed with it. Linux only: the publisher signs offline, with OpenSSL; the launchers of both
// systems verify.
#pragma once

#include "release.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::publish {

// A private ECDSA P-256 key.
class SigningKey {
 public:
  static std::expected<SigningKey, std::string> generate();
  // A key as save() wrote it (PEM); errors read "{file}: {reason}".
  static std::expected<SigningKey, std::string> load(const std::filesystem::path& file);
  // Writes the key to a new file that only the user may read; never over an existing one.
  std::expected<void, std::string> save(const std::filesystem::path& file) const;

  // The public key as its line of text.
  std::string public_key() const;
  // r and s of the signature of `message`, 64 bytes.
  std::string sign(std::string_view message) const;

  // The manifest that signs `release` with this key, carrying `rotations`.
  SignedRelease sign_release(const Release& release, std::vector<KeyRotation> rotations = {}) const;
  // This key's hand-over to `next`.
  KeyRotation rotate_to(const SigningKey& next) const;

  struct Handle;
  struct HandleFree {
    void operator()(Handle* handle) const;
  };

 private:
  explicit SigningKey(std::unique_ptr<Handle, HandleFree> key) : key_(std::move(key)) {}
  std::unique_ptr<Handle, HandleFree> key_;
};

// Every file below `folder` but the manifest and the block indexes of its large files, by its
// "/"-separated path, with its size and SHA-256, in path order. Fails on a link, or on what no
// launcher could lay out.
std::expected<std::vector<ReleaseFile>, std::string> files_of(const std::filesystem::path& folder);

struct SignOptions {
  std::uint64_t version = 0;
  std::uint64_t expires_days = 0;
  // The key the release's key takes over from; its hand-over joins those the folder's
  // manifest already carries, for players who skipped a release.
  std::optional<std::filesystem::path> rotate_from = std::nullopt;
};

// Writes `folder`/velmora-release.json, signed with `key`, and beside each file of at least
// kBlockIndexFrom its block index, which the manifest names; the manifest's path on success.
std::expected<std::filesystem::path, std::string> sign_folder(const std::filesystem::path& folder,
                                                              const SigningKey& key,
                                                              const SignOptions& options);

}  // namespace velmora::publish
