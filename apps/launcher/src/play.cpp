/*
 * Confirms the stored session for a site with the site itself and acts on one of three outcomes. A
 * confirmed session is stored afresh, an unreachable site leaves the stored one in use until it
 * expires, and any other error removes it.
 */
#include "play.hpp"

#include "web.hpp"

namespace velmora {

namespace {

std::expected<Signed, std::string> renew(const Store& store, const std::string& web_url,
                                         const SignedIn& answer) {
  // The new session is returned only once it is stored; a failed write is an error even though the
  // site agreed.
  const Signed session = signed_from(answer);
  if (auto stored = set_session(store, web_url, session); !stored)
    return std::unexpected(stored.error());
  return session;
}

// The site cannot be reached: the stored session serves, unchanged, until it expires.
std::expected<Signed, std::string> offline(const Signed& stored, const std::string& unreachable,
                                           std::uint64_t now) {
  // The expiry second itself no longer counts: with expires 100, a clock at 99 passes and 100
  // fails.
  if (now < stored.expires) return stored;
  return std::unexpected(unreachable);
}

// Ends in an error either way; a failed removal is reported in place of the refusal.
std::expected<Signed, std::string> forget(const Store& store, const std::string& web_url,
                                          const std::string& refusal) {
  if (auto removed = set_session(store, web_url, std::nullopt); !removed)
    return std::unexpected(removed.error());
  return std::unexpected(refusal);
}

}  // namespace

std::expected<Signed, std::string> check_session(const Store& store, const std::string& web_url,
                                                 const CheckOptions& options) {
  const Sessions sessions = load_sessions(store);
  const auto stored = sessions.find(web_url);
  if (stored == sessions.end()) return std::unexpected("Sign in first.");
  auto answer = web::confirm_session(web_url, stored->second.token, options.limits);
  if (answer) return renew(store, web_url, *answer);
  const std::string& error = answer.error().error;
  if (web::is_unreachable(error)) return offline(stored->second, error, options.now());
  return forget(store, web_url, error);
}

}  // namespace velmora
