// The part of SHA-256 that does not depend on the system's implementation.
#include "sha256.hpp"

namespace velmora {

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.hex();
}

}  // namespace velmora
