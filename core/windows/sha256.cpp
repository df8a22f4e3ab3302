// SHA-256 from Windows' own cryptography (CNG), in place of OpenSSL.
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

// Opening a provider is slow, so one serves every digest; CNG lets many threads create hashes
// from it at once.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE opened = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return opened;
}

constexpr ULONG kDigestBytes = 32;

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Context() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// CNG fails here only when out of memory or misinstalled; neither leaves a digest to give.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  const BCRYPT_ALG_HANDLE algorithm = provider();
  // With no object buffer given, CNG allocates and frees the hash's memory itself.
  if (!algorithm ||
      !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &context_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view bytes) {
  // BCryptHashData takes a ULONG length: feed larger pieces in parts.
  while (!bytes.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(context_->hash, data, piece, 0)))
      throw std::runtime_error("SHA-256 update failed");
    bytes.remove_prefix(piece);
  }
}

std::string Sha256::hex() {
  unsigned char digest[kDigestBytes];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(context_->hash, digest, kDigestBytes, 0)))
    throw std::runtime_error("SHA-256 final failed");
  return lower_hex(digest);
}

}  // namespace velmora
