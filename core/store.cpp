#include "store.hpp"

#include "app.hpp"
#include "build_config.hpp"
#include "platform.hpp"
#include "text.hpp"

#include <algorithm>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// One of the two files: its name, how its top level treats a repeated name, whether a value read
// from it can be used, and who may read it.
struct StoreFile {
  const char* name;
  RepeatedNames repeated;
  bool (*usable)(const Json& value);
  platform::Readers readers;
};

bool settings_usable(const Json& value) { return decode_settings(value).has_value(); }
bool sessions_usable(const Json& value) {
  return read_map<Signed>(value, decode_signed).has_value();
}

constexpr StoreFile kSettingsFile{"launcher.json", RepeatedNames::reject, settings_usable,
                                  platform::Readers::everyone};
bool pins_usable(const Json& value) {
  return read_map<ReleasePin>(value, decode_release_pin).has_value();
}

// Tokens are secrets: only the user may read the file.
constexpr StoreFile kSessionsFile{"sessions.json", RepeatedNames::last_wins_at_top, sessions_usable,
                                  platform::Readers::owner_only};
// The keys the player trusts are the player's alone to change.
constexpr StoreFile kPinsFile{"releases.json", RepeatedNames::reject, pins_usable,
                              platform::Readers::owner_only};

bool download_settings_usable(const Json& value) {
  const auto settings = decode_download_settings(value);
  return settings && !download_settings_fault(*settings);
}

constexpr StoreFile kDownloadsFile{"downloads.json", RepeatedNames::reject,
                                   download_settings_usable, platform::Readers::owner_only};

// Far beyond any real file (profiles and sessions take kilobytes); a larger one is unusable rather
// than read into memory whole.
constexpr std::uint64_t kMaxStoreFile = 16 << 20;

fs::path path_of(const Store& store, const StoreFile& file) { return store.data_dir / file.name; }

// Held across every load-modify-write and write of one file, by every thread and process (the
// window and velmora-cli may run at once), so that no change is lost. Where the lock cannot be
// had (a folder that may not be written), the write goes on and reports its own failure.
std::optional<platform::FileLock> lock_store_file(const Store& store, const StoreFile& file) {
  if (!platform::create_folders(store.data_dir)) return std::nullopt;
  auto lock = platform::FileLock::take(store.data_dir / (std::string(file.name) + ".lock"));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

std::expected<Json, std::string> read_store_file(const Store& store, const StoreFile& file) {
  auto text = platform::read_file(path_of(store, file), kMaxStoreFile);
  if (!text) return std::unexpected(text.error());
  return parse_json(*text, file.repeated);
}

// A file that is there but cannot be used (not JSON, not the record, too large, or not a regular
// file at all) reads as the defaults; before a write replaces it, it is kept beside it, readable
// by the user only, so that what a player typed is never lost.
bool is_unusable(const fs::path& path, const StoreFile& file) {
  std::error_code unknown;
  if (!fs::exists(fs::symlink_status(path, unknown))) return false;
  auto text = platform::read_file(path, kMaxStoreFile);
  // A file of the right kind that may not be read, or a folder, is left for the write to refuse.
  const fs::file_status status = fs::status(path, unknown);
  if (!text && (fs::is_directory(status) ||
                (fs::is_regular_file(status) && fs::file_size(path, unknown) <= kMaxStoreFile)))
    return false;
  if (!text) return true;
  auto json = parse_json(*text, file.repeated);
  return !json || !file.usable(*json);
}

// A name beside the file that nothing holds yet.
fs::path kept_name(const Store& store, const StoreFile& file) {
  const std::string kept =
      std::string(file.name) + ".unusable-" + std::to_string(platform::now_seconds());
  fs::path target = store.data_dir / kept;
  std::error_code unknown;
  for (int more = 2; fs::exists(fs::symlink_status(target, unknown)); ++more)
    target = store.data_dir / (kept + "-" + std::to_string(more));
  return target;
}

// Fails, and so refuses the write, when the file cannot be moved aside: replacing it then would
// lose it.
std::expected<void, std::string> keep_if_unusable(const Store& store, const StoreFile& file) {
  const fs::path path = path_of(store, file);
  if (!is_unusable(path, file)) return {};
  const fs::path target = kept_name(store, file);
  if (auto moved = platform::rename_file(path, target); !moved)
    return std::unexpected(platform::native(path) + ": " + moved.error());
  // Never through a link: what it leads to is not the launcher's to change.
  std::error_code ignored;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace | fs::perm_options::nofollow, ignored);
  return {};
}

std::expected<void, std::string> write_store_file(const Store& store, const StoreFile& file,
                                                  const OrderedJson& content) {
  if (auto created = platform::create_folders(store.data_dir); !created) return created;
  if (auto kept = keep_if_unusable(store, file); !kept) return kept;
  return platform::replace_file(path_of(store, file), pretty(content), file.readers);
}

OrderedJson to_json(const Profile& profile) {
  return {{"id", profile.id},           {"name", profile.name},       {"web_url", profile.web_url},
          {"address", profile.address}, {"own_exe", profile.own_exe}, {"log", profile.log},
          {"connect", profile.connect}};
}

OrderedJson to_json(const ReleasePin& pin) {
  return {{"key", pin.key}, {"version", pin.version}, {"release", pin.release}};
}

OrderedJson to_json(const Signed& session) {
  return {{"token", session.token},
          {"expires", session.expires},
          {"username", session.username},
          {"email", session.email}};
}

}  // namespace

std::expected<Store, std::string> resolve_store() {
  auto config = platform::config_home();
  if (!config) return std::unexpected(config.error());
  auto data = platform::data_home();
  if (!data) return std::unexpected(data.error());
  return Store{*config / app::kIdentifier, *data / app::kIdentifier};
}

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

OrderedJson to_json(const Settings& settings) {
  OrderedJson profiles = OrderedJson::array();
  for (const Profile& profile : settings.profiles) profiles.push_back(to_json(profile));
  return {{"profiles", std::move(profiles)}, {"selected", settings.selected}};
}

OrderedJson to_json(const Sessions& sessions) {
  OrderedJson members = OrderedJson::object();
  for (const auto& [url, session] : sessions) members[url] = to_json(session);
  return members;
}

Settings default_settings() {
  return Settings{
      .profiles = {Profile{.id = "production",
                           .name = "Production",
                           .web_url = build::kProductionSite,
                           .address = build::kProductionGateway,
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

Settings load_settings(const Store& store) {
  auto json = read_store_file(store, kSettingsFile);
  if (!json) return default_settings();
  auto settings = decode_settings(*json);
  return settings ? std::move(*settings) : default_settings();
}

std::expected<void, std::string> write_settings(const Store& store, const Settings& settings) {
  const auto lock = lock_store_file(store, kSettingsFile);
  return write_store_file(store, kSettingsFile, to_json(settings));
}

std::expected<void, std::string> select_profile(const Store& store, const std::string& id) {
  const auto knows = [&id](const Settings& settings) {
    return std::ranges::any_of(settings.profiles,
                               [&](const Profile& profile) { return profile.id == id; });
  };
  // Asked before the lock, whose file would make the folder: an unknown id changes nothing.
  if (!knows(load_settings(store))) return std::unexpected("no profile " + id);
  const auto lock = lock_store_file(store, kSettingsFile);
  Settings settings = load_settings(store);
  if (!knows(settings)) return std::unexpected("no profile " + id);
  settings.selected = id;
  return write_store_file(store, kSettingsFile, to_json(settings));
}

Sessions load_sessions(const Store& store) {
  auto json = read_store_file(store, kSessionsFile);
  if (!json) return {};
  auto sessions = read_map<Signed>(*json, decode_signed);
  return sessions ? std::move(*sessions) : Sessions{};
}

namespace {

// The change itself; the caller holds the sessions lock.
std::expected<void, std::string> put_session(const Store& store, Sessions sessions,
                                             const std::string& url,
                                             const std::optional<Signed>& session) {
  if (session)
    sessions.insert_or_assign(url, *session);
  else
    sessions.erase(url);
  return write_store_file(store, kSessionsFile, to_json(sessions));
}

}  // namespace

std::expected<void, std::string> set_session(const Store& store, const std::string& url,
                                             const std::optional<Signed>& session) {
  const auto lock = lock_store_file(store, kSessionsFile);
  return put_session(store, load_sessions(store), url, session);
}

std::expected<SessionSwap, std::string> swap_session(const Store& store, const std::string& url,
                                                     std::string_view token,
                                                     const std::optional<Signed>& session) {
  const auto lock = lock_store_file(store, kSessionsFile);
  Sessions sessions = load_sessions(store);
  const auto stored = sessions.find(url);
  if (stored == sessions.end()) return SessionSwap{.made = false, .stored = std::nullopt};
  if (stored->second.token != token) return SessionSwap{.made = false, .stored = stored->second};
  if (auto written = put_session(store, std::move(sessions), url, session); !written)
    return std::unexpected(written.error());
  return SessionSwap{.made = true, .stored = session};
}

std::expected<ReleasePin, std::string> decode_release_pin(const Json& value) {
  auto fields = FieldReader::open(value, {"key", "version", "release"});
  if (!fields) return std::unexpected(fields.error());
  ReleasePin pin;
  fields->text(pin.key);
  fields->count(pin.version);
  fields->text(pin.release);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return pin;
}

ReleasePins load_release_pins(const Store& store) {
  auto json = read_store_file(store, kPinsFile);
  if (!json) return {};
  auto pins = read_map<ReleasePin>(*json, decode_release_pin);
  return pins ? std::move(*pins) : ReleasePins{};
}

std::expected<void, std::string> set_release_pin(const Store& store, const std::string& site,
                                                 const ReleasePin& pin) {
  const auto lock = lock_store_file(store, kPinsFile);
  ReleasePins pins = load_release_pins(store);
  pins.insert_or_assign(site, pin);
  OrderedJson members = OrderedJson::object();
  for (const auto& [name, each] : pins) members[name] = to_json(each);
  return write_store_file(store, kPinsFile, members);
}

std::expected<DownloadSettings, std::string> decode_download_settings(const Json& value) {
  auto fields = FieldReader::open(value, {"speed_cap", "transfers", "proxy"});
  if (!fields) return std::unexpected(fields.error());
  DownloadSettings settings;
  fields->count(settings.speed_cap);
  fields->count(settings.transfers);
  fields->text(settings.proxy);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return settings;
}

OrderedJson to_json(const DownloadSettings& settings) {
  return {{"speed_cap", settings.speed_cap},
          {"transfers", settings.transfers},
          {"proxy", settings.proxy}};
}

namespace {

// A proxy the launcher can speak to: its scheme and at least a host.
bool is_proxy_url(std::string_view url) {
  constexpr std::string_view kSchemes[] = {"http://", "https://", "socks5h://"};
  const auto authority = url_authority(url);
  if (!authority ||
      std::ranges::none_of(kSchemes, [&](auto scheme) { return url.starts_with(scheme); }))
    return false;
  const std::string_view host = authority->host_port;
  return !host.empty() && host.front() != ':' &&
         url.find_first_of(std::string_view(" \t\r\n\0", 5), authority->start) ==
             std::string_view::npos;
}

}  // namespace

std::optional<FieldFault> download_settings_fault(const DownloadSettings& settings) {
  if (settings.speed_cap != 0 &&
      (settings.speed_cap < kLeastSpeedCap || settings.speed_cap > kMostSpeedCap))
    return FieldFault{"speed_cap", "Set a speed cap of at least 0.1 MB/s, or none."};
  if (settings.transfers < 1 || settings.transfers > kMostTransfers)
    return FieldFault{"transfers", "Choose from 1 to 32 files at once."};
  if (!settings.proxy.empty() && settings.proxy != kSystemProxy && !is_proxy_url(settings.proxy))
    return FieldFault{"proxy", std::string(kProxyFault)};
  return std::nullopt;
}

DownloadSettings load_download_settings(const Store& store) {
  auto json = read_store_file(store, kDownloadsFile);
  if (!json) return {};
  auto settings = decode_download_settings(*json);
  if (!settings || download_settings_fault(*settings)) return {};
  return std::move(*settings);
}

std::expected<void, std::string> write_download_settings(const Store& store,
                                                         const DownloadSettings& settings) {
  const auto lock = lock_store_file(store, kDownloadsFile);
  return write_store_file(store, kDownloadsFile, to_json(settings));
}

}  // namespace velmora
