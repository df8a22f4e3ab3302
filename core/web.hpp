// The accounts site: its requests, how its answers are read, and sign in and sign up.
#pragma once

#include "error.hpp"
#include "http.hpp"
#include "json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The error record of sign in and sign up; `field` names the form input it is about. `kind`,
// refused by the site or unreachable, stays on this side: the page sees only the error and the
// field.
struct Failure {
  std::string error;
  std::optional<std::string> field;
  ErrorKind kind = ErrorKind::refused;
  bool operator==(const Failure&) const = default;
};

OrderedJson to_json(const Failure& failure);

// The account a site names, as sign in, sign up and the account check give it to the page.
struct Account {
  std::string username;
  std::string email;
  bool operator==(const Account&) const = default;
};

// The accounts site's answer to sign in, sign up and the account check.
struct SignedIn {
  std::string token;
  std::uint64_t expires = 0;
  Account account;
};

// Where a site publishes its game client: the bucket's base URL and the key prefix of the
// client's files, as the site gave them.
struct ClientSource {
  std::string url;
  std::string game;
  bool operator==(const ClientSource&) const = default;
};

std::expected<Account, std::string> decode_account(const Json& value);
OrderedJson to_json(const Account& account);

}  // namespace velmora

namespace velmora::web {

struct SignInForm {
  std::string login;
  std::string password;
};

struct SignUpForm {
  std::string username;
  std::string email;
  std::string password;
  std::string confirm;
};

// The limits every accounts request runs under: the caller's, with a total time of 60 s and an
// answer size of 1 MiB wherever the caller left them at 0 (no limit).
http::Limits bounded(http::Limits limits);

// A 2xx answer must be a SignedIn, else the site counts as out of reach ("Cannot reach …"); any
// other status is a refusal worded by the site's "error" and "field" members where they are text,
// whatever those words say.
std::expected<SignedIn, Failure> read_answer(std::string_view web_url,
                                             const http::Response& answer);

// Asks the site who holds `token` ("/api/me").
std::expected<SignedIn, Failure> confirm_session(const std::string& web_url,
                                                 const std::string& token,
                                                 const http::Limits& limits = {});

// The body of "/api/client" read as a ClientSource: an object (or array) of `url` and `game`.
std::expected<ClientSource, std::string> decode_client_source(const Json& value);

// Where the site publishes its game client ("/api/client"). The status is not looked at: a body
// that reads as a ClientSource is used, any other fails with "{web_url}/api/client: {error}"
// (bad_publication); no answer fails with the "Cannot reach" text (unreachable).
Outcome<ClientSource> client_source(const std::string& web_url, const http::Limits& limits = {});

// Sign in or sign up on the site: the session it issues.
std::expected<SignedIn, Failure> sign_in(const std::string& web_url, const SignInForm& form,
                                         const http::Limits& limits = {});
std::expected<SignedIn, Failure> sign_up(const std::string& web_url, const SignUpForm& form);

}  // namespace velmora::web
