// SHA-256 (FIPS 180-4) fed piece by piece, written as lower-case hexadecimal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Ends the digest: add
  // nothing after it.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
