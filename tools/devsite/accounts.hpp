// The accounts of the local accounts site: members, their passwords and the session tokens it
// has issued, in memory or in a JSON file.
//
// Neither passwords nor tokens are kept as given: a password as a salted PBKDF2 digest, a token
// as its SHA-256 digest, so the file gives away neither.
#pragma once

#include "store.hpp"
#include "web.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::devsite {

// How long an issued token stays valid.
inline constexpr std::uint64_t kTokenLifetime = std::uint64_t{30} * 24 * 60 * 60;

// The site's refusal: the HTTP status, its message and the form input it is about.
struct Refusal {
  int status = 400;
  std::string error;
  std::optional<std::string> field;
};

class Accounts {
 public:
  // With a file, the accounts are read from it by `load` and written to it after every change.
  explicit Accounts(std::optional<std::filesystem::path> file = std::nullopt)
      : file_(std::move(file)) {}

  // Reads the file; a missing one holds no accounts. "{file}: {reason}" when it is unusable.
  std::expected<void, std::string> load();

  std::expected<SignedIn, Refusal> sign_up(const web::SignUpForm& form);
  std::expected<SignedIn, Refusal> sign_in(const web::SignInForm& form);
  // Confirms a token and issues a fresh one; the old one stays valid until it expires.
  std::expected<SignedIn, Refusal> confirm(const std::string& token);

  struct Member {
    std::string username;
    std::string email;
    std::string salt;      // hex
    std::string password;  // PBKDF2-HMAC-SHA256 of the password with the salt, hex
  };
  struct Grant {
    std::string username;
    std::uint64_t expires = 0;
  };
  struct State {
    std::vector<Member> members;
    std::map<std::string, Grant> grants;  // by the SHA-256 digest of the token, hex
  };

 private:
  // Issues a token to `member` in `next`, stores `next` and makes it the state.
  std::expected<SignedIn, Refusal> commit_with_token(State next, const Member& member);

  std::optional<std::filesystem::path> file_;
  std::mutex lock_;
  State state_;
};

}  // namespace velmora::devsite
