/*
 * Hashes bytes handed over in pieces, with MD5 or SHA-256 through OpenSSL: construction starts the
 * digest, add extends it, and hex ends it and returns the text.
 */
#include "sha256.hpp"

#include "text.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace velmora {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Digest::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> evp{EVP_MD_CTX_new()};
};

// OpenSSL fails here only when out of memory or misbuilt; neither leaves a digest to give.
Digest::Digest(DigestKind kind) : context_(std::make_unique<Context>()) {
  const EVP_MD* algorithm = kind == DigestKind::md5 ? EVP_md5() : EVP_sha256();
  if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), algorithm, nullptr) != 1)
    throw std::bad_alloc();
}

// Defaulted here, where Context is complete, because destroying it through its owning pointer
// needs the full type.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("digest update failed");
}

std::string Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing ends the running digest, so neither add nor a second hex may follow.
  if (EVP_DigestFinal_ex(context_->evp.get(), digest, &length) != 1)
    throw std::runtime_error("digest final failed");
  // Only the bytes written are passed on: 16 for MD5, 32 for SHA-256.
  return lower_hex(std::span(digest, length));
}

}  // namespace velmora
