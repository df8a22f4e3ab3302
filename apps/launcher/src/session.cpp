/*
 * Checks a stored session against its site and derives the signed-in account from the result.
 * Errors carry a reach beside their message, so callers can tell a site that did not respond from
 * one that refused. check_session renews, keeps or removes the stored session accordingly, and
 * account reduces that to an account, nothing, or an error.
 */
#include "session.hpp"

namespace velmora {

namespace {

std::expected<Signed, SessionError> renew(const Store& store, const std::string& web_url,
                                          const SignedIn& answer) {
  const Signed session = signed_from(answer);
  if (auto stored = set_session(store, web_url, session); !stored)
    return std::unexpected(SessionError{stored.error()});
  return session;
}

// The site cannot be reached: the stored session serves, unchanged, until it expires.
std::expected<Signed, SessionError> offline(const Signed& stored, const Failure& unreachable,
                                            std::uint64_t now) {
  // Strictly less: a session with expires 100 still serves at 99 but not at 100.
  if (now < stored.expires) return stored;
  // The reach must be passed on here, because account reports an error only when it sees
  // unreachable.
  return std::unexpected(SessionError{unreachable.error, Reach::unreachable});
}

std::expected<Signed, SessionError> forget(const Store& store, const std::string& web_url,
                                           const Failure& refusal) {
  // Removal comes first, and if it fails its error replaces the refusal.
  if (auto removed = set_session(store, web_url, std::nullopt); !removed)
    return std::unexpected(SessionError{removed.error()});
  return std::unexpected(SessionError{refusal.error});
}

}  // namespace

std::expected<Signed, SessionError> check_session(const Store& store, const std::string& web_url,
                                                  const CheckOptions& options) {
  const Sessions sessions = load_sessions(store);
  const auto stored = sessions.find(web_url);
  if (stored == sessions.end()) return std::unexpected(SessionError{"Sign in first."});
  auto answer = web::confirm_session(web_url, stored->second.token, options.limits);
  if (answer) return renew(store, web_url, *answer);
  if (answer.error().reach == Reach::unreachable)
    return offline(stored->second, answer.error(), options.now());
  return forget(store, web_url, answer.error());
}

// An empty optional means signed out; an error means the site is out of reach and the stored
// session has expired. An unexpired one still yields its account offline.
std::expected<std::optional<Account>, std::string> account(const Store& store,
                                                           const std::string& web_url) {
  if (!load_sessions(store).contains(web_url)) return std::nullopt;
  auto session = check_session(store, web_url);
  if (session) return Account{.username = session->username, .email = session->email};
  if (session.error().reach == Reach::unreachable) return std::unexpected(session.error().message);
  // The site refused the session (it is gone now) or it could not be stored: signed out.
  return std::nullopt;
}

}  // namespace velmora
