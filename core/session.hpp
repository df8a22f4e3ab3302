// The player's sessions, one per accounts site, kept in sessions.json: sign in, sign up, sign out,
// and the check that the account card and Play run before they trust a stored session. Nothing
// else writes that file.
#pragma once

#include "error.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "store.hpp"
#include "web.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmora {

// What the check takes from its surroundings. Tests shorten the waits and fix the clock.
struct CheckOptions {
  http::Limits limits;
  std::function<std::uint64_t()> now = platform::now_seconds;
};

// Sign in or sign up on the site at `web_url`, and store the session it issues under that URL.
// A session that cannot be stored fails with the write error.
std::expected<Account, Failure> sign_in(const Store& store, const std::string& web_url,
                                        const web::SignInForm& form,
                                        const http::Limits& limits = {});
std::expected<Account, Failure> sign_up(const Store& store, const std::string& web_url,
                                        const web::SignUpForm& form);

// Stores the session of the site's answer under `web_url` and gives its account.
std::expected<Account, std::string> remember_sign_in(const Store& store, const std::string& web_url,
                                                     const SignedIn& answer);

// Forgets the session of the site at `web_url`, if one is stored.
std::expected<void, std::string> sign_out(const Store& store, const std::string& web_url);

// The valid session of the site at `web_url`. The site confirms it (the renewed session is
// stored) or refuses it (it is removed); while the site is out of reach the stored session is
// used until the second of its `expires`. Should the player sign out or in while the site is
// asked, that stands: the check then gives "Sign in first." or the newer session, and changes
// nothing. Errors: "Sign in first." and the site's refusal (refused), the "Cannot reach" text
// (unreachable), or a write error of sessions.json (file_system).
Outcome<Signed> check_session(const Store& store, const std::string& web_url,
                              const CheckOptions& options = {});

// The account signed in to the site, or none when no session is stored, the site refused it or
// it could not be stored. Fails only with the "Cannot reach" text when the site is out of reach
// and the stored session has expired.
std::expected<std::optional<Account>, std::string> account(const Store& store,
                                                           const std::string& web_url);

}  // namespace velmora
