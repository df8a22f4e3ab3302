// The publisher's signatures checked with Windows' own cryptography (CNG), in place of OpenSSL.
#include "signature.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <array>
#include <string>

namespace velmora {

namespace {

// A P-256 coordinate is 256 bits, so X and Y take 32 bytes each, 64 together.
constexpr ULONG kCoordinateBytes = 32;
constexpr ULONG kSha256Bytes = 32;

// Owns the handle for one scope. A failed open leaves it null, which callers must test before use
// and the destructor skips.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  explicit Provider(LPCWSTR algorithm) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
      handle = nullptr;
  }
  ~Provider() {
    if (handle) BCryptCloseAlgorithmProvider(handle, 0);
  }
  // A copy would close the same handle twice.
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
};

struct KeyHandle {
  BCRYPT_KEY_HANDLE handle = nullptr;
  KeyHandle() = default;
  ~KeyHandle() {
    if (handle) BCryptDestroyKey(handle);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
};

struct HashHandle {
  BCRYPT_HASH_HANDLE handle = nullptr;
  HashHandle() = default;
  ~HashHandle() {
    if (handle) BCryptDestroyHash(handle);
  }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
};

// CNG declares its input buffers non-const but only reads them, so casting const away is sound
// here. The view's owner must outlive the call.
PUCHAR bytes_of(std::string_view bytes) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
}

// Returns false if any step fails, and the digest must then not be used. The && chain stops at the
// first failure, so no later call gets a null handle.
bool sha256_of(std::string_view message, std::array<UCHAR, kSha256Bytes>& digest) {
  const Provider sha256(BCRYPT_SHA256_ALGORITHM);
  // Declared after the provider, so it is destroyed before the provider closes.
  HashHandle hash;
  return sha256.handle &&
         BCRYPT_SUCCESS(BCryptCreateHash(sha256.handle, &hash.handle, nullptr, 0, nullptr, 0, 0)) &&
         BCRYPT_SUCCESS(BCryptHashData(hash.handle, bytes_of(message),
                                       static_cast<ULONG>(message.size()), 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash.handle, digest.data(), kSha256Bytes, 0));
}

}  // namespace

// False means either a wrong signature or a CNG failure; the caller cannot tell which.
bool signature_verifies(std::string_view public_key, std::string_view message,
                        std::string_view signature) {
  // 0x04 marks an uncompressed point, X and Y in full. The length is tested first, since front()
  // on an empty view is undefined.
  if (public_key.size() != kPublicKeyBytes || public_key.front() != 0x04 ||
      signature.size() != kSignatureBytes)
    return false;
  // CNG takes the point as X and Y after a head that names the curve and the coordinates' size.
  BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateBytes};
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  // Drops the 0x04 mark, which CNG's layout lacks: 8 bytes of head plus 64 of coordinates make 72.
  blob += public_key.substr(1);
  std::array<UCHAR, kSha256Bytes> digest{};
  const Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
  KeyHandle key;
  // The message is hashed first because CNG verifies a digest, not the text. It expects the
  // signature as raw r then s, not DER.
  return ecdsa.handle && sha256_of(message, digest) &&
         BCRYPT_SUCCESS(BCryptImportKeyPair(ecdsa.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                            &key.handle, bytes_of(blob),
                                            static_cast<ULONG>(blob.size()), 0)) &&
         BCRYPT_SUCCESS(BCryptVerifySignature(key.handle, nullptr, digest.data(), kSha256Bytes,
                                              bytes_of(signature),
                                              static_cast<ULONG>(signature.size()), 0));
}

}  // namespace velmora
