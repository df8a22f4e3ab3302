/*
 * Keeps two JSON files in the store's data folder: the settings with their profiles, and the
 * signed-in sessions keyed by site URL. A read goes from file text through parse_json to a
 * decoder, and a write goes through to_json and pretty to a replacement of the whole file. The
 * loaders report no errors: what can't be read or decoded becomes the default settings or an empty
 * map. They take no lock either, so select_profile and set_session can lock the file, load it,
 * change one part and write it back as one step.
 */
#include "store.hpp"

#include "app.hpp"
#include "platform.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The production endpoints of the default profile.
constexpr const char* kProductionSite = "https://accounts.velmora.example";
constexpr const char* kProductionGateway = "203.0.113.17:5017";

constexpr const char* kSettingsFile = "launcher.json";
constexpr const char* kSessionsFile = "sessions.json";

// One lock per file path for the whole process, so that two commands' load-modify-write of the
// same file never interleave.
std::unique_lock<std::mutex> lock_file(const fs::path& file) {
  // Guards only the map below, not the files, so it is held just long enough to find or add an
  // entry.
  static std::mutex registry_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_lock);
    // The key is the path's text, so a file shares one lock only while its path is spelled the
    // same; callers here build it as data_dir / name.
    auto& slot = locks[file.string()];
    // Entries are never removed, so the pointer taken here stays valid after the registry is
    // unlocked.
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Locked outside the registry's scope, so waiting for one file doesn't hold up commands on
  // another. The mutex is not recursive: a thread that already holds it must not ask for the same
  // file again.
  return std::unique_lock(*lock);
}

// Takes no lock itself; callers hold lock_file for the same file across the call.
std::expected<void, std::string> write_store_file(const Store& store, const char* name,
                                                  const OrderedJson& content,
                                                  platform::Readers readers) {
  if (auto created = platform::create_folders(store.data_dir); !created) return created;
  return platform::replace_file(store.data_dir / name, pretty(content), readers);
}

// A failed read and a failed parse both come back as an error text, and both loaders answer either
// one with their fallback.
std::expected<Json, std::string> read_store_file(const Store& store, const char* name,
                                                 RepeatedNames repeated) {
  auto text = platform::read_file(store.data_dir / name);
  if (!text) return std::unexpected(text.error());
  return parse_json(*text, repeated);
}

// The member names must stay the same as those decode_profile opens with, because it reads back
// what is written here.
OrderedJson to_json(const Profile& profile) {
  return {{"id", profile.id},           {"name", profile.name},       {"web_url", profile.web_url},
          {"address", profile.address}, {"own_exe", profile.own_exe}, {"log", profile.log},
          {"connect", profile.connect}};
}

OrderedJson to_json(const Signed& session) {
  return {{"token", session.token},
          {"expires", session.expires},
          {"username", session.username},
          {"email", session.email}};
}

}  // namespace

// Only builds the two paths and creates nothing; the data folder is made by the first write.
std::expected<Store, std::string> resolve_store() {
  auto config = platform::config_home();
  if (!config) return std::unexpected(config.error());
  auto data = platform::data_home();
  if (!data) return std::unexpected(data.error());
  return Store{*config / app::kIdentifier, *data / app::kIdentifier};
}

// The calls after open name no member, so they must follow the order of the names given to it.
// Swapping two text calls would still compile but put, say, the address into web_url. Errors are
// collected by finish, so the profile may be returned only after it succeeds.
std::expected<Profile, std::string> decode_profile(const Json& value) {
  auto fields =
      FieldReader::open(value, {"id", "name", "web_url", "address", "own_exe", "log", "connect"});
  if (!fields) return std::unexpected(fields.error());
  Profile profile;
  fields->text(profile.id);
  fields->text(profile.name);
  fields->text(profile.web_url);
  fields->text(profile.address);
  fields->text(profile.own_exe);
  fields->flag(profile.log);
  fields->flag(profile.connect);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return profile;
}

// Decodes each profile with decode_profile through read_list. Whether `selected` matches a listed
// profile is not checked here; select_profile checks that before it writes.
std::expected<Settings, std::string> decode_settings(const Json& value) {
  auto fields = FieldReader::open(value, {"profiles", "selected"});
  if (!fields) return std::unexpected(fields.error());
  Settings settings;
  fields->record(settings.profiles,
                 [](const Json& list) { return read_list<Profile>(list, decode_profile); });
  fields->text(settings.selected);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return settings;
}

std::expected<Signed, std::string> decode_signed(const Json& value) {
  auto fields = FieldReader::open(value, {"token", "expires", "username", "email"});
  if (!fields) return std::unexpected(fields.error());
  Signed session;
  fields->text(session.token);
  fields->count(session.expires);
  fields->text(session.username);
  fields->text(session.email);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return session;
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

OrderedJson to_json(const Settings& settings) {
  OrderedJson profiles = OrderedJson::array();
  for (const Profile& profile : settings.profiles) profiles.push_back(to_json(profile));
  return {{"profiles", std::move(profiles)}, {"selected", settings.selected}};
}

OrderedJson to_json(const Account& account) {
  return {{"username", account.username}, {"email", account.email}};
}

OrderedJson to_json(const Sessions& sessions) {
  OrderedJson members = OrderedJson::object();
  for (const auto& [url, session] : sessions) members[url] = to_json(session);
  return members;
}

// Stands in for the settings file whenever load_settings can't use it, so `selected` has to be the
// id of one of these profiles.
Settings default_settings() {
  return Settings{
      .profiles = {Profile{.id = "production",
                           .name = "Production",
                           .web_url = kProductionSite,
                           .address = kProductionGateway,
                           .own_exe = "",
                           .log = true,
                           .connect = true},
                   Profile{.id = "local",
                           .name = "Local",
                           .web_url = "http://127.0.0.1:5031",
                           .address = "127.0.0.1:5017",
                           .own_exe = "",
                           .log = true,
                           .connect = true}},
      .selected = "production",
  };
}

// All or nothing: one failure in reading, parsing or decoding gives the defaults for everything,
// not a mix of both. The file itself is left as it is.
Settings load_settings(const Store& store) {
  auto json = read_store_file(store, kSettingsFile, RepeatedNames::reject);
  if (!json) return default_settings();
  auto settings = decode_settings(*json);
  return settings ? std::move(*settings) : default_settings();
}

std::expected<void, std::string> write_settings(const Store& store, const Settings& settings) {
  auto lock = lock_file(store.data_dir / kSettingsFile);
  return write_store_file(store, kSettingsFile, to_json(settings), platform::Readers::everyone);
}

std::expected<void, std::string> select_profile(const Store& store, const std::string& id) {
  // Locked before loading, so a write_settings from another thread can't land between the load and
  // the write below and be lost.
  auto lock = lock_file(store.data_dir / kSettingsFile);
  Settings settings = load_settings(store);
  const bool known = std::ranges::any_of(settings.profiles,
                                         [&](const Profile& profile) { return profile.id == id; });
  // Returns before any write, so an unknown id leaves the file untouched.
  if (!known) return std::unexpected("no profile " + id);
  settings.selected = id;
  // Not write_settings, which would lock the mutex this function already holds.
  return write_store_file(store, kSettingsFile, to_json(settings), platform::Readers::everyone);
}

Sessions load_sessions(const Store& store) {
  auto json = read_store_file(store, kSessionsFile, RepeatedNames::last_wins_at_top);
  if (!json) return {};
  auto sessions = read_map<Signed>(*json, decode_signed);
  return sessions ? std::move(*sessions) : Sessions{};
}

// Replaces the session stored for `url`, or removes it when `session` is empty. Other sites'
// sessions are kept, and removing a URL that isn't stored still succeeds if the write does.
std::expected<void, std::string> set_session(const Store& store, const std::string& url,
                                             const std::optional<Signed>& session) {
  auto lock = lock_file(store.data_dir / kSessionsFile);
  Sessions sessions = load_sessions(store);
  if (session)
    sessions.insert_or_assign(url, *session);
  else
    sessions.erase(url);
  // Tokens are secrets: only the user may read the file.
  return write_store_file(store, kSessionsFile, to_json(sessions), platform::Readers::owner_only);
}

Signed signed_from(const SignedIn& answer) {
  return Signed{.token = answer.token,
                .expires = answer.expires,
                .username = answer.account.username,
                .email = answer.account.email};
}

// The account is returned only once the session is on disk; if storing fails, the caller gets that
// error even though the site accepted the sign in.
std::expected<Account, std::string> remember_sign_in(const Store& store, const std::string& url,
                                                     const SignedIn& answer) {
  if (auto stored = set_session(store, url, signed_from(answer)); !stored)
    return std::unexpected(stored.error());
  return answer.account;
}

}  // namespace velmora
