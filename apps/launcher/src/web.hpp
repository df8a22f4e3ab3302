// The accounts site: its requests, how its answers are read, and the sign in, sign up and account
// operations built on them.
//
// Every failure worded here begins with "Cannot reach"; the session check relies on that prefix
// to tell a site out of reach from one that refused.
#pragma once

#include "http.hpp"
#include "json.hpp"
#include "store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The error record of sign in and sign up; `field` names the form input it is about.
struct Failure {
  std::string error;
  std::optional<std::string> field;
  bool operator==(const Failure&) const = default;
};

OrderedJson to_json(const Failure& failure);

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

// Whether an error says the site was out of reach, rather than that it refused.
bool is_unreachable(std::string_view error);

// A 2xx answer must be a SignedIn; any other status is a refusal worded by the site's "error"
// and "field" members where they are text.
std::expected<SignedIn, Failure> read_answer(std::string_view web_url,
                                             const http::Response& answer);

// Asks the site who holds `token` ("/api/me").
std::expected<SignedIn, Failure> confirm_session(const std::string& web_url,
                                                 const std::string& token,
                                                 const http::Limits& limits = {});

// Where the site publishes its game client ("/api/client"). The status is not looked at: a body
// that reads as a ClientSource is used, any other fails with "{web_url}/api/client: {error}".
std::expected<ClientSource, std::string> client_source(const std::string& web_url,
                                                       const http::Limits& limits = {});

// Sign in or sign up on the site and store the session it issues under `web_url`.
std::expected<Account, Failure> sign_in(const Store& store, const std::string& web_url,
                                        const SignInForm& form);
std::expected<Account, Failure> sign_up(const Store& store, const std::string& web_url,
                                        const SignUpForm& form);

// The account signed in to the site, or none when no session is stored or the site refused it.
// Fails only with the "Cannot reach" text when the site is out of reach and the stored session
// has expired.
std::expected<std::optional<Account>, std::string> account(const Store& store,
                                                           const std::string& web_url);

}  // namespace velmora::web
