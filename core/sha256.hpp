// The digests that vouch for downloaded bytes, fed piece by piece and written as lower-case
// hexadecimal: SHA-256 (FIPS 180-4), and MD5 (RFC 1321), which S3-compatible stores give as the
// ETag of an object uploaded in one piece.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

enum class DigestKind { sha256, md5 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void add(std::string_view bytes);
  // The digest of everything added, as lower-case hexadecimal digits (64 for SHA-256, 32 for
  // MD5). Ends the digest: add nothing after it.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class Sha256 : public Digest {
 public:
  Sha256() : Digest(DigestKind::sha256) {}
};

std::string digest_hex(DigestKind kind, std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
