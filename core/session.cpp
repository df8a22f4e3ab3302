#include "session.hpp"

namespace velmora {

namespace {

constexpr const char* kSignInFirst = "Sign in first.";

// The session a site's answer makes: its token and expiry, and its account's fields.
Signed signed_from(const SignedIn& answer) {
  return Signed{.token = answer.token,
                .expires = answer.expires,
                .username = answer.account.username,
                .email = answer.account.email};
}

// The session the site issued, stored.
std::expected<Account, Failure> remember(const Store& store, const std::string& web_url,
                                         const std::expected<SignedIn, Failure>& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto account = remember_sign_in(store, web_url, *answer);
  if (!account) return std::unexpected(Failure{account.error(), std::nullopt});
  return *account;
}

std::optional<Signed> stored_session(const Store& store, const std::string& web_url) {
  Sessions sessions = load_sessions(store);
  const auto stored = sessions.find(web_url);
  if (stored == sessions.end()) return std::nullopt;
  return std::move(stored->second);
}

// The stored session changed while the site was being asked, so what the site said about the
// checked one no longer matters. Nothing stored means the player signed out. A newer session is
// used as it is, neither overwritten by this check's renewal nor erased for its refusal: whoever
// stored it (a sign-in, or another check that renewed the same session first) heard it from the
// site after this check's token was read, and replacing it would undo what the player just did.
Outcome<Signed> changed_meanwhile(const std::optional<Signed>& now) {
  if (now) return *now;
  return std::unexpected(Error{ErrorKind::refused, kSignInFirst});
}

Outcome<Signed> renew(const Store& store, const std::string& web_url, const Signed& checked,
                      const SignedIn& answer) {
  Signed renewed = signed_from(answer);
  auto swapped = swap_session(store, web_url, checked.token, renewed);
  if (!swapped) return std::unexpected(Error{ErrorKind::file_system, swapped.error()});
  if (!swapped->made) return changed_meanwhile(swapped->stored);
  return renewed;
}

// The site cannot be reached: the session stored now (the checked one, unless the player signed
// out or in meanwhile) serves, unchanged, until it expires.
Outcome<Signed> offline(const Store& store, const std::string& web_url, const Failure& unreachable,
                        std::uint64_t now) {
  const auto stored = stored_session(store, web_url);
  if (!stored) return std::unexpected(Error{ErrorKind::refused, kSignInFirst});
  if (now < stored->expires) return *stored;
  return std::unexpected(Error{ErrorKind::unreachable, unreachable.error});
}

Outcome<Signed> forget(const Store& store, const std::string& web_url, const Signed& checked,
                       const Failure& refusal) {
  auto swapped = swap_session(store, web_url, checked.token, std::nullopt);
  if (!swapped) return std::unexpected(Error{ErrorKind::file_system, swapped.error()});
  if (!swapped->made) return changed_meanwhile(swapped->stored);
  return std::unexpected(Error{ErrorKind::refused, refusal.error});
}

}  // namespace

std::expected<Account, std::string> remember_sign_in(const Store& store, const std::string& web_url,
                                                     const SignedIn& answer) {
  if (auto stored = set_session(store, web_url, signed_from(answer)); !stored)
    return std::unexpected(stored.error());
  return answer.account;
}

std::expected<Account, Failure> sign_in(const Store& store, const std::string& web_url,
                                        const web::SignInForm& form, const http::Limits& limits) {
  return remember(store, web_url, web::sign_in(web_url, form, limits));
}

std::expected<Account, Failure> sign_up(const Store& store, const std::string& web_url,
                                        const web::SignUpForm& form) {
  return remember(store, web_url, web::sign_up(web_url, form));
}

std::expected<void, std::string> sign_out(const Store& store, const std::string& web_url) {
  return set_session(store, web_url, std::nullopt);
}

Outcome<Signed> check_session(const Store& store, const std::string& web_url,
                              const CheckOptions& options) {
  const auto checked = stored_session(store, web_url);
  if (!checked) return std::unexpected(Error{ErrorKind::refused, kSignInFirst});
  auto answer = web::confirm_session(web_url, checked->token, options.limits);
  if (answer) return renew(store, web_url, *checked, *answer);
  if (answer.error().kind == ErrorKind::unreachable)
    return offline(store, web_url, answer.error(), options.now());
  return forget(store, web_url, *checked, answer.error());
}

std::expected<std::optional<Account>, std::string> account(const Store& store,
                                                           const std::string& web_url) {
  if (!load_sessions(store).contains(web_url)) return std::nullopt;
  auto session = check_session(store, web_url);
  if (session) return Account{.username = session->username, .email = session->email};
  if (session.error().kind == ErrorKind::unreachable) return std::unexpected(session.error().text);
  // The site refused the session (it is gone now), the player signed out meanwhile, or the
  // session could not be stored: signed out.
  return std::nullopt;
}

}  // namespace velmora
