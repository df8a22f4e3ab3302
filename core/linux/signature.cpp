/*
 * Checks an ECDSA P-256 signature over a message's SHA-256 with OpenSSL, taking the key as a bare
 * point and the signature as bare r and s numbers. OpenSSL is given both in DER, so one helper
 * puts a fixed head before the point and another re-encodes the two numbers. Wrong lengths, an
 * unreadable key and failed allocations all come out as false, the same as a mismatch.
 */
#include "signature.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

namespace velmora {

namespace {

// The free function is part of the type, so the deleter holds no state; unique_ptr skips it for a
// null handle.
template <auto free_function>
struct Freer {
  template <class T>
  void operator()(T* handle) const {
    free_function(handle);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Context = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;

// The DER SubjectPublicKeyInfo head of an uncompressed P-256 point (RFC 5480): the algorithm
// id-ecPublicKey with the curve prime256v1, then the bit string that the point fills.
constexpr std::array<unsigned char, 26> kP256KeyInfoHead = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

Key read_key(std::string_view point) {
  if (point.size() != kPublicKeyBytes || point.front() != 0x04) return nullptr;
  std::string info(kP256KeyInfoHead.begin(), kP256KeyInfoHead.end());
  info += point;
  // d2i_PUBKEY moves the pointer it is given, hence a separate variable.
  const auto* bytes = reinterpret_cast<const unsigned char*>(info.data());
  // d2i_PUBKEY checks that the point lies on the curve.
  return Key(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(info.size())));
}

const unsigned char* unsigned_bytes(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// OpenSSL checks ECDSA signatures in their DER form.
std::string der_signature(std::string_view raw) {
  const Sig sig(ECDSA_SIG_new());
  // Bytes 0 to 31 are r and 32 to 63 are s, both big-endian; the caller has checked the length.
  BIGNUM* r = BN_bin2bn(unsigned_bytes(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(unsigned_bytes(raw.substr(32)), 32, nullptr);
  // Once set0 succeeds, sig owns r and s; until then they are freed by hand.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // Null makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free must release.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string text(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return text;
}

}  // namespace

bool signature_verifies(std::string_view public_key, std::string_view message,
                        std::string_view signature) {
  if (signature.size() != kSignatureBytes) return false;
  const Key key = read_key(public_key);
  const std::string der = der_signature(signature);
  const Context context(EVP_MD_CTX_new());
  if (!key || der.empty() || !context) return false;
  // Compared with 1 because OpenSSL may report errors as negative values, which would count as
  // true.
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), unsigned_bytes(der), der.size(), unsigned_bytes(message),
                          message.size()) == 1;
}

}  // namespace velmora
