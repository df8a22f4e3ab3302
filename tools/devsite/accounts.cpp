/*
 * Keeps the site's members and their sign-in grants in one state, held in memory and, when a file
 * is set, mirrored there as JSON. Signing up, signing in and confirming a token each check the
 * request under the lock, then pass through one commit step that issues a fresh token, drops
 * expired grants, writes the file and only then replaces the state. Passwords are kept as salted
 * digests and tokens as plain digests, so neither can be read back from the file. Loading replaces
 * the whole state.
 */
#include "accounts.hpp"

#include "platform.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::devsite {

namespace {

using Member = Accounts::Member;
using Grant = Accounts::Grant;
using State = Accounts::State;

// The count is not stored with a member, so changing it makes every password digest already on
// file stop matching.
constexpr int kPasswordRounds = 100'000;
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSaltBytes = 16;

// Two lowercase digits a byte, high half first: 0xAF gives "af".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// The text is twice as long as size: the 32 bytes of a token become 64 characters. Empty when the
// random generator fails, which callers must turn into a refusal.
std::optional<std::string> random_hex(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) return std::nullopt;
  return hex(bytes.data(), size);
}

// The salt goes in as its hex text, not as the bytes it spells, both at sign-up and at sign-in;
// the two must agree or no password matches.
std::string password_digest(const std::string& password, const std::string& salt) {
  std::array<unsigned char, 32> digest{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kPasswordRounds, EVP_sha256(), digest.size(),
                    digest.data());
  return hex(digest.data(), digest.size());
}

// Unsalted, so the same token always gives the same text and can be looked up as the key in
// grants. Tokens are 32 random bytes, not words someone chose.
std::string token_digest(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex(digest.data(), size);
}

// CRYPTO_memcmp takes the same time wherever the texts differ, but it reads a.size() bytes of
// both, so the sizes are compared first.
bool same_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Names and addresses are told apart without regard to ASCII letter case.
std::string folded(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

bool good_username(const std::string& name) {
  return name.size() >= 3 && name.size() <= 16 &&
         std::ranges::all_of(name, [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
}

// Something, one "@", then a domain with an inner dot; no spaces.
bool plausible_email(const std::string& email) {
  const auto at = email.find('@');
  if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos)
    return false;
  const std::string domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  return dot != std::string::npos && dot != 0 && !domain.ends_with('.') &&
         std::ranges::none_of(email, [](unsigned char ch) { return std::isspace(ch); });
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t characters(const std::string& text) {
  // "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](unsigned char ch) { return (ch & 0xC0) != 0x80; }));
}

Refusal refuse(int status, std::string error, std::optional<std::string> field = std::nullopt) {
  return Refusal{status, std::move(error), std::move(field)};
}

// Reports the first problem only, in the order of the checks, and needs no state, so it runs
// before the lock is taken.
std::optional<Refusal> check_form(const web::SignUpForm& form) {
  if (!good_username(form.username))
    return refuse(400, "Use 3 to 16 letters, digits or _.", "username");
  if (!plausible_email(form.email)) return refuse(400, "Enter a valid email address.", "email");
  if (characters(form.password) < 8) return refuse(400, "Use 8 or more characters.", "password");
  if (form.confirm != form.password) return refuse(400, "The passwords do not match.", "confirm");
  return std::nullopt;
}

// The answer holds only while the caller keeps the lock; sign_up commits under the same one, so
// two requests cannot both take a name.
std::optional<Refusal> check_free(const State& state, const web::SignUpForm& form) {
  // The member pointer lets one check serve both the username and the email.
  auto taken = [&](std::string Member::*name, const std::string& wanted) {
    return std::ranges::any_of(state.members, [&](const Member& member) {
      return folded(member.*name) == folded(wanted);
    });
  };
  if (taken(&Member::username, form.username))
    return refuse(409, "This username is taken.", "username");
  if (taken(&Member::email, form.email))
    return refuse(409, "This email is already registered.", "email");
  return std::nullopt;
}

OrderedJson to_json(const State& state) {
  OrderedJson members = OrderedJson::array();
  for (const Member& member : state.members)
    members.push_back({{"username", member.username},
                       {"email", member.email},
                       {"salt", member.salt},
                       {"password", member.password}});
  // Keyed by token digest, as in memory; the token itself is never written.
  OrderedJson grants = OrderedJson::object();
  for (const auto& [digest, grant] : state.grants)
    grants[digest] = {{"username", grant.username}, {"expires", grant.expires}};
  return {{"members", std::move(members)}, {"grants", std::move(grants)}};
}

std::expected<Member, std::string> decode_member(const Json& value) {
  auto fields = FieldReader::open(value, {"username", "email", "salt", "password"});
  if (!fields) return std::unexpected(fields.error());
  Member member;
  // The results of the single reads are not looked at here; finish() decides whether the member is
  // returned.
  fields->text(member.username);
  fields->text(member.email);
  fields->text(member.salt);
  fields->text(member.password);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return member;
}

std::expected<Grant, std::string> decode_grant(const Json& value) {
  auto fields = FieldReader::open(value, {"username", "expires"});
  if (!fields) return std::unexpected(fields.error());
  Grant grant;
  fields->text(grant.username);
  fields->count(grant.expires);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return grant;
}

std::expected<State, std::string> decode_state(const Json& value) {
  auto fields = FieldReader::open(value, {"members", "grants"});
  if (!fields) return std::unexpected(fields.error());
  State state;
  fields->record(state.members,
                 [](const Json& list) { return read_list<Member>(list, decode_member); });
  fields->record(state.grants, [](const Json& map) { return read_map<Grant>(map, decode_grant); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return state;
}

// The result points into state.members, so it is good only until that state is changed or
// replaced. A login matches either field: sign-up allows no "@" in a username and demands one in
// an email, so the two cannot be confused.
const Member* find_member(const State& state, const std::string& login) {
  const auto found = std::ranges::find_if(state.members, [&](const Member& member) {
    return folded(member.username) == folded(login) || folded(member.email) == folded(login);
  });
  return found == state.members.end() ? nullptr : &*found;
}

}  // namespace

std::expected<void, std::string> Accounts::load() {
  std::error_code missing;
  // With the error_code overload a failed check does not throw but counts as no file, and the
  // accounts start as they are.
  if (!file_ || !std::filesystem::exists(*file_, missing)) return {};
  constexpr std::uint64_t kMaxAccountsFile = 64 << 20;  // the demo's accounts, with room to spare
  auto text = platform::read_file(*file_, kMaxAccountsFile);
  if (!text) return std::unexpected(text.error());
  auto json = parse_json(*text);
  auto state = json ? decode_state(*json) : std::unexpected(json.error());
  if (!state) return std::unexpected(platform::native(*file_) + ": " + state.error());
  // Reading and decoding are done by now, so a bad file leaves the state untouched and the lock is
  // held only for the swap.
  std::lock_guard guard(lock_);
  state_ = std::move(*state);
  return {};
}

std::expected<SignedIn, Refusal> Accounts::sign_up(const web::SignUpForm& form) {
  if (auto refusal = check_form(form)) return std::unexpected(*refusal);
  auto salt = random_hex(kSaltBytes);
  if (!salt) return std::unexpected(refuse(500, "The site could not create the account."));
  // The slow password digest is worked out before locking, so other requests need not wait for it.
  const Member member{form.username, form.email, *salt, password_digest(form.password, *salt)};
  std::lock_guard guard(lock_);
  if (auto refusal = check_free(state_, form)) return std::unexpected(*refusal);
  // Works on a copy, so a refused commit leaves no half-made member behind.
  State next = state_;
  next.members.push_back(member);
  return commit_with_token(std::move(next), member);
}

std::expected<SignedIn, Refusal> Accounts::sign_in(const web::SignInForm& form) {
  std::lock_guard guard(lock_);
  const Member* member = find_member(state_, form.login);
  // An unknown login and a wrong password get the same refusal, which does not tell which accounts
  // exist.
  if (!member || !same_digest(password_digest(form.password, member->salt), member->password))
    return std::unexpected(refuse(401, "Wrong username, email or password.", "password"));
  return commit_with_token(state_, *member);
}

std::expected<SignedIn, Refusal> Accounts::confirm(const std::string& token) {
  std::lock_guard guard(lock_);
  const auto grant = state_.grants.find(token_digest(token));
  const Member* member =
      grant == state_.grants.end() ? nullptr : find_member(state_, grant->second.username);
  // A grant ends at its expiry second: with expires 1000 it is refused from 1000 on. A grant whose
  // member is not found is refused too.
  if (!member || grant->second.expires <= platform::now_seconds())
    return std::unexpected(refuse(401, "This session has ended. Sign in again."));
  return commit_with_token(state_, *member);
}

// The caller must hold the lock. next is a copy of its own, while member may refer into state_, so
// member must not be used after state_ is replaced.
std::expected<SignedIn, Refusal> Accounts::commit_with_token(State next, const Member& member) {
  auto token = random_hex(kTokenBytes);
  if (!token) return std::unexpected(refuse(500, "The site could not issue a token."));
  const std::uint64_t now = platform::now_seconds();
  // Uses the same bound as confirm(), so only grants that it would refuse are dropped, and the map
  // does not keep growing with old ones.
  std::erase_if(next.grants, [now](const auto& entry) { return entry.second.expires <= now; });
  SignedIn answer{*token, now + kTokenLifetime, Account{member.username, member.email}};
  next.grants[token_digest(*token)] = Grant{member.username, answer.expires};
  if (file_) {
    // Written before state_ changes: if this fails, memory still agrees with the old accounts and
    // the new token is never handed out. Only the owner may read the file, as it holds emails and
    // password digests.
    auto written =
        platform::replace_file(*file_, pretty(to_json(next)), platform::Readers::owner_only);
    if (!written)
      return std::unexpected(
          refuse(500, "The site could not store its accounts: " + written.error()));
  }
  state_ = std::move(next);
  return answer;
}

}  // namespace velmora::devsite
