/*
 * Talks to the accounts site over http::send and turns its JSON answers into records or failures.
 * Sign in, sign up and the session check all pass through ask, which fills in the limits, sends
 * the request and leaves the reply to read_answer. There the status decides first: outside 200 to
 * 299 the site refused, and within it a body that does not decode counts as the site being
 * unreachable. client_source takes a path of its own, ignoring the status and reporting through
 * Outcome. The decoders learn of a FieldReader's errors at finish, so a record is used only after
 * that.
 */
#include "web.hpp"

#include <algorithm>

namespace velmora {

OrderedJson to_json(const Failure& failure) {
  return {{"error", failure.error},
          {"field", failure.field ? OrderedJson(*failure.field) : OrderedJson(nullptr)}};
}

std::expected<Account, std::string> decode_account(const Json& value) {
  auto fields = FieldReader::open(value, {"username", "email"});
  if (!fields) return std::unexpected(fields.error());
  Account account;
  fields->text(account.username);
  fields->text(account.email);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return account;
}

OrderedJson to_json(const Account& account) {
  return {{"username", account.username}, {"email", account.email}};
}

}  // namespace velmora

namespace velmora::web {

namespace {

constexpr std::string_view kUnreachable = "Cannot reach";
// A plain char pointer because value_or in refusal needs something that converts to std::string by
// itself, which a string_view does not.
constexpr const char* kRefused = "The accounts site refused.";

// An accounts answer is a small JSON record; a megabyte is hundreds of times what one needs.
constexpr std::size_t kMaxAnswer = 1 << 20;
// Tokens go back to the site in a header: visible ASCII only, of a sane length.
constexpr std::size_t kMaxToken = 4096;

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned, they fail the second. Spaces and line breaks are refused as well, so a token that
// passes cannot split the header it is sent in.
bool is_clean_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxToken &&
         std::ranges::all_of(token, [](char ch) { return ch > ' ' && ch < 0x7F; });
}

// Plain joining: the paths used here start with a slash, so web_url must not end with one.
std::string endpoint(std::string_view web_url, std::string_view path) {
  return std::string(web_url) + std::string(path);
}

Failure unreachable(std::string_view web_url, std::string_view error) {
  return Failure{std::string(kUnreachable) + " " + std::string(web_url) + ": " + std::string(error),
                 std::nullopt, ErrorKind::unreachable};
}

// Json keeps an object's members in byte order of their names, which is the order the site is
// sent them in.
std::string body_of(const Json& members) { return compact(OrderedJson(members)); }

std::expected<SignedIn, std::string> decode_signed_in(const Json& value) {
  auto fields = FieldReader::open(value, {"token", "expires", "account"});
  if (!fields) return std::unexpected(fields.error());
  SignedIn answer;
  fields->text(answer.token);
  fields->count(answer.expires);
  fields->record(answer.account, decode_account);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  // Checked only after finish, when the token is known to have been read.
  if (!is_clean_token(answer.token))
    return std::unexpected("token: not 1 to " + std::to_string(kMaxToken) +
                           " visible ASCII characters");
  return answer;
}

// A whole answer body read as one JSON value and decoded as a record.
template <class Decode>
auto read_body(const std::expected<std::string, std::string>& body, Decode decode)
    -> decltype(decode(Json())) {
  if (!body) return std::unexpected(body.error());
  auto value = parse_json(*body);
  if (!value) return std::unexpected(value.error());
  return decode(*value);
}

std::optional<std::string> text_member(const Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find(name);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The site's own words for a refusal, where it gave them as text.
Failure refusal(const std::expected<std::string, std::string>& body) {
  // Stays null when the body broke off or is not JSON. A 503 with an HTML page thus still gives a
  // refusal, with kRefused as its text and no field.
  Json value = nullptr;
  if (body) {
    if (auto parsed = parse_json(*body)) value = std::move(*parsed);
  }
  std::string error = text_member(value, "error").value_or(kRefused);
  return Failure{std::move(error), text_member(value, "field"), ErrorKind::refused};
}

std::expected<SignedIn, Failure> ask(const std::string& web_url, const http::Request& request,
                                     const http::Limits& limits) {
  auto answer = http::send(request, bounded(limits));
  if (!answer) return std::unexpected(unreachable(web_url, answer.error()));
  return read_answer(web_url, *answer);
}

// Posts a sign-in or sign-up form: the session the site issues.
std::expected<SignedIn, Failure> open_session(const std::string& web_url, std::string_view path,
                                              std::string body, const http::Limits& limits) {
  const http::Request request{.method = http::Method::post,
                              .url = endpoint(web_url, path),
                              .headers = {"Content-Type: application/json"},
                              .body = std::move(body)};
  return ask(web_url, request, limits);
}

}  // namespace

// Only a limit of exactly 0 is filled in; a longer or shorter one of the caller's stands, and the
// rest, the stop included, passes through unchanged.
http::Limits bounded(http::Limits limits) {
  if (limits.total.count() == 0) limits.total = http::kAnswerTime;
  if (limits.max_body == 0) limits.max_body = kMaxAnswer;
  return limits;
}

std::expected<ClientSource, std::string> decode_client_source(const Json& value) {
  auto fields = FieldReader::open(value, {"url", "game"});
  if (!fields) return std::unexpected(fields.error());
  ClientSource source;
  fields->text(source.url);
  fields->text(source.game);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return source;
}

std::expected<SignedIn, Failure> read_answer(std::string_view web_url,
                                             const http::Response& answer) {
  // The status goes first: a 401 is a refusal even if its body would decode, while a 200 carrying
  // some HTML page ends as unreachable. Callers can so tell a site that said no from one that was
  // not properly reached.
  if (answer.status < 200 || answer.status > 299) return std::unexpected(refusal(answer.body));
  auto signed_in = read_body(answer.body, decode_signed_in);
  if (!signed_in) return std::unexpected(unreachable(web_url, signed_in.error()));
  return *signed_in;
}

std::expected<SignedIn, Failure> confirm_session(const std::string& web_url,
                                                 const std::string& token,
                                                 const http::Limits& limits) {
  const http::Request request{.method = http::Method::get,
                              .url = endpoint(web_url, "/api/me"),
                              .headers = {"Authorization: Bearer " + token},
                              .body = {}};
  return ask(web_url, request, limits);
}

Outcome<ClientSource> client_source(const std::string& web_url, const http::Limits& limits) {
  const std::string url = endpoint(web_url, "/api/client");
  // Nothing secret goes with this request, so its redirects may lead anywhere but to plain http.
  auto answer = http::send({.method = http::Method::get,
                            .url = url,
                            .headers = {},
                            .body = {},
                            .redirects = http::Redirects::any_origin},
                           bounded(limits));
  // Only the text is taken from the Failure, since the kind is given to fail directly.
  if (!answer) return fail(ErrorKind::unreachable, unreachable(web_url, answer.error()).error);
  auto source = read_body(answer->body, decode_client_source);
  // A body that arrived but does not read, such as a 404 page in HTML, is a bad publication; one
  // that broke off on the way is a matter of reach.
  if (!source)
    return fail(answer->body ? ErrorKind::bad_publication : ErrorKind::unreachable,
                url + ": " + source.error());
  return *source;
}

std::expected<SignedIn, Failure> sign_in(const std::string& web_url, const SignInForm& form,
                                         const http::Limits& limits) {
  return open_session(web_url, "/api/login",
                      body_of(Json{{"login", form.login}, {"password", form.password}}), limits);
}

// The members go out as confirm, email, password, username, not in the order written here. The
// empty limits give the caller no stop to ask for, but bounded still sets a total time and a
// largest answer.
std::expected<SignedIn, Failure> sign_up(const std::string& web_url, const SignUpForm& form) {
  return open_session(web_url, "/api/register",
                      body_of(Json{{"username", form.username},
                                   {"email", form.email},
                                   {"password", form.password},
                                   {"confirm", form.confirm}}),
                      {});
}

}  // namespace velmora::web
