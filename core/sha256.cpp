// The part of the digests that does not depend on the system's implementation.
#include "sha256.hpp"

namespace velmora {

std::string digest_hex(DigestKind kind, std::string_view bytes) {
  Digest digest(kind);
  digest.add(bytes);
  return digest.hex();
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(DigestKind::sha256, bytes); }

}  // namespace velmora
