// SHA-256 and MD5 from Windows' own cryptography (CNG), in place of OpenSSL.
#include "sha256.hpp"

#include "text.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace velmora {

namespace {

// Opening a provider is slow, so one per algorithm serves every digest; CNG lets many threads
// create hashes from it at once.
BCRYPT_ALG_HANDLE open_provider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
    return BCRYPT_ALG_HANDLE{};
  return handle;
}

BCRYPT_ALG_HANDLE provider(DigestKind kind) {
  static const BCRYPT_ALG_HANDLE sha256 = open_provider(BCRYPT_SHA256_ALGORITHM);
  static const BCRYPT_ALG_HANDLE md5 = open_provider(BCRYPT_MD5_ALGORITHM);
  return kind == DigestKind::md5 ? md5 : sha256;
}

ULONG digest_bytes(DigestKind kind) { return kind == DigestKind::md5 ? 16 : 32; }

}  // namespace

struct Digest::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG bytes = 0;
  ~Context() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// CNG fails here only when out of memory or misinstalled; neither leaves a digest to give.
Digest::Digest(DigestKind kind) : context_(std::make_unique<Context>()) {
  const BCRYPT_ALG_HANDLE algorithm = provider(kind);
  context_->bytes = digest_bytes(kind);
  // With no object buffer given, CNG allocates and frees the hash's memory itself.
  if (!algorithm ||
      !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &context_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::bad_alloc();
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::add(std::string_view bytes) {
  // BCryptHashData takes a ULONG length: feed larger pieces in parts.
  while (!bytes.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(context_->hash, data, piece, 0)))
      throw std::runtime_error("digest update failed");
    bytes.remove_prefix(piece);
  }
}

std::string Digest::hex() {
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(context_->hash, digest, context_->bytes, 0)))
    throw std::runtime_error("digest final failed");
  return lower_hex(std::span(digest, context_->bytes));
}

}  // namespace velmora
