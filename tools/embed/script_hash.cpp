/*
 * Hashes the script with OpenSSL and encodes the raw digest bytes, not their hex form.
 */
#include "script_hash.hpp"

#include <openssl/evp.h>

namespace velmora::embed {

std::expected<std::string, std::string> script_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return std::unexpected("SHA-256 failed");
  // The 32 digest bytes encode to 44 characters; the extra one holds the NUL that EVP_EncodeBlock
  // appends, which resize drops.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(length));
  encoded.resize(written);
  return encoded;
}

}  // namespace velmora::embed
