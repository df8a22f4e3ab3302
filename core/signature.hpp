// The publisher's signatures, checked with the system's own cryptography (OpenSSL, CNG on
// Windows): ECDSA on the P-256 curve over SHA-256, which both verify alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// A public key is the curve point uncompressed: 0x04, then X and Y of 32 bytes each.
inline constexpr std::size_t kPublicKeyBytes = 65;
// A signature is r and s of 32 bytes each, big-endian.
inline constexpr std::size_t kSignatureBytes = 64;

// Whether `signature` is the signature of `message` by the private half of `public_key`. Any key
// or signature of the wrong form, or that the system cannot read, gives false.
bool signature_verifies(std::string_view public_key, std::string_view message,
                        std::string_view signature);

}  // namespace velmora
