#include "session.hpp"

namespace velmora {

namespace {

constexpr const char* kSignInFirst = "Sign in first.";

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
std::expected<Signed, SessionError> changed_meanwhile(const std::optional<Signed>& now) {
  if (now) return *now;
  return std::unexpected(SessionError{kSignInFirst});
}

std::expected<Signed, SessionError> renew(const Store& store, const std::string& web_url,
                                          const Signed& checked, const SignedIn& answer) {
  const Signed renewed = signed_from(answer);
  auto swapped = swap_session(store, web_url, checked.token, renewed);
  if (!swapped) return std::unexpected(SessionError{swapped.error()});
  if (!swapped->made) return changed_meanwhile(swapped->stored);
  return renewed;
}

// The site cannot be reached: the session stored now (the checked one, unless the player signed
// out or in meanwhile) serves, unchanged, until it expires.
std::expected<Signed, SessionError> offline(const Store& store, const std::string& web_url,
                                            const Failure& unreachable, std::uint64_t now) {
  const auto stored = stored_session(store, web_url);
  if (!stored) return std::unexpected(SessionError{kSignInFirst});
  if (now < stored->expires) return *stored;
  return std::unexpected(SessionError{unreachable.error, Reach::unreachable});
}

std::expected<Signed, SessionError> forget(const Store& store, const std::string& web_url,
                                           const Signed& checked, const Failure& refusal) {
  auto swapped = swap_session(store, web_url, checked.token, std::nullopt);
  if (!swapped) return std::unexpected(SessionError{swapped.error()});
  if (!swapped->made) return changed_meanwhile(swapped->stored);
  return std::unexpected(SessionError{refusal.error});
}

}  // namespace

std::expected<Signed, SessionError> check_session(const Store& store, const std::string& web_url,
                                                  const CheckOptions& options) {
  const auto checked = stored_session(store, web_url);
  if (!checked) return std::unexpected(SessionError{kSignInFirst});
  auto answer = web::confirm_session(web_url, checked->token, options.limits);
  if (answer) return renew(store, web_url, *checked, *answer);
  if (answer.error().reach == Reach::unreachable)
    return offline(store, web_url, answer.error(), options.now());
  return forget(store, web_url, *checked, answer.error());
}

std::expected<std::optional<Account>, std::string> account(const Store& store,
                                                           const std::string& web_url) {
  if (!load_sessions(store).contains(web_url)) return std::nullopt;
  auto session = check_session(store, web_url);
  if (session) return Account{.username = session->username, .email = session->email};
  if (session.error().reach == Reach::unreachable) return std::unexpected(session.error().message);
  // The site refused the session (it is gone now), the player signed out meanwhile, or the
  // session could not be stored: signed out.
  return std::nullopt;
}

}  // namespace velmora
