// The launcher's records and its JSON files: launcher.json, sessions.json, releases.json and
// downloads.json.
//
// Nothing is cached: every operation reads its file afresh. Each file is replaced whole and
// atomically, and every write and load-modify-write of one file holds that file's lock (a lock
// file beside it, across threads and processes), so concurrent commands lose no change. A file
// that is there but unusable reads as the defaults, and is kept beside the new one when a write
// replaces it.
#pragma once

#include "json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Store {
  // launcher.json, sessions.json, releases.json, account.token, logs
  std::filesystem::path data_dir;
  std::filesystem::path local_dir;  // the game client folders
};

// The folders of the current user, as both the launcher and the command-line tool use them.
std::expected<Store, std::string> resolve_store();

struct Profile {
  std::string id;
  std::string name;
  std::string web_url;
  std::string address;
  std::string own_exe;
  bool log = true;
  bool connect = true;
  bool operator==(const Profile&) const = default;
};

struct Settings {
  std::vector<Profile> profiles;
  std::string selected;
  bool operator==(const Settings&) const = default;
};

// A stored session: the site's answer with its account brought up to the top level.
struct Signed {
  std::string token;
  std::uint64_t expires = 0;
  std::string username;
  std::string email;
  bool operator==(const Signed&) const = default;
};

// Keyed by the site's URL exactly as given; std::string orders byte by byte, as the file does.
using Sessions = std::map<std::string, Signed>;

std::expected<Profile, std::string> decode_profile(const Json& value);
std::expected<Settings, std::string> decode_settings(const Json& value);
std::expected<Signed, std::string> decode_signed(const Json& value);
OrderedJson to_json(const Settings& settings);
OrderedJson to_json(const Sessions& sessions);

Settings default_settings();
// The settings in launcher.json, or the defaults when it is missing or unusable.
Settings load_settings(const Store& store);
std::expected<void, std::string> write_settings(const Store& store, const Settings& settings);
// Selects the first profile with `id` and writes launcher.json; "no profile {id}" if none has it.
std::expected<void, std::string> select_profile(const Store& store, const std::string& id);

// The sessions in sessions.json, or none when it is missing or unusable.
Sessions load_sessions(const Store& store);
// Puts `session` under `url`, or removes the url's session when there is none.
std::expected<void, std::string> set_session(const Store& store, const std::string& url,
                                             const std::optional<Signed>& session);

// What a compare-and-set of one url's session did: whether the change was made, and the session
// the url holds afterwards.
struct SessionSwap {
  bool made = false;
  std::optional<Signed> stored;
  bool operator==(const SessionSwap&) const = default;
};

// As set_session, but only while the session stored under `url` still holds `token`: the read and
// the write are one step under the file's lock, so that an answer about that token never undoes a
// sign-out, a sign-in or a renewal stored since the token was read.
std::expected<SessionSwap, std::string> swap_session(const Store& store, const std::string& url,
                                                     std::string_view token,
                                                     const std::optional<Signed>& session);

// What the launcher trusts of one site's signed releases: the key that must sign them, and the
// release installed last. A site is pinned to the key of the first release it verified.
struct ReleasePin {
  std::string key;            // the public key, as its line of text
  std::uint64_t version = 0;  // of the release installed last; 0 before any
  std::string release;        // the SHA-256 of that release's signed bytes; empty before any
  bool operator==(const ReleasePin&) const = default;
};

// Keyed by the site's name (its client folder's).
using ReleasePins = std::map<std::string, ReleasePin>;

std::expected<ReleasePin, std::string> decode_release_pin(const Json& value);

// The pins in releases.json, or none when it is missing or unusable.
ReleasePins load_release_pins(const Store& store);
// Puts `pin` under `site`.
std::expected<void, std::string> set_release_pin(const Store& store, const std::string& site,
                                                 const ReleasePin& pin);

// How many files an update downloads at once unless told otherwise: on a distant bucket each file
// costs a round trip, which several transfers at once overlap (bench/README.md, "pool").
inline constexpr std::size_t kDefaultTransfers = 8;
// The most files an update may download at once.
inline constexpr std::size_t kMostTransfers = 32;
// The least speed cap: far above the least rate that the link's watch holds a download to, so that
// the cap never makes a download look stalled.
inline constexpr std::uint64_t kLeastSpeedCap = 100'000;
// Far beyond any line, and still a cap.
inline constexpr std::uint64_t kMostSpeedCap = 100'000'000'000;

inline constexpr std::string_view kSystemProxy = "system";

// How the launcher downloads, for every site: the player's say over the line. In downloads.json,
// beside launcher.json, readable by the user only (a proxy's URL may hold its password).
struct DownloadSettings {
  std::uint64_t speed_cap = 0;  // bytes a second for all downloads together; 0: none
  std::uint64_t transfers = kDefaultTransfers;  // files at once, 1 to kMostTransfers
  // "": none; "system": the system's settings, as before there were settings; else the proxy's URL
  std::string proxy = std::string(kSystemProxy);
  bool operator==(const DownloadSettings&) const = default;
};

// The record as written, its values unchecked.
std::expected<DownloadSettings, std::string> decode_download_settings(const Json& value);
OrderedJson to_json(const DownloadSettings& settings);

// A value out of bounds: the field, and what the player reads beside it.
struct FieldFault {
  std::string field;
  std::string text;
  bool operator==(const FieldFault&) const = default;
};
inline constexpr std::string_view kProxyFault =
    "Give the proxy as http://, https:// or socks5h:// and its host.";
std::optional<FieldFault> download_settings_fault(const DownloadSettings& settings);

// The settings in downloads.json; the defaults when it is missing, unusable or out of bounds.
DownloadSettings load_download_settings(const Store& store);
// Stores settings that download_settings_fault passes.
std::expected<void, std::string> write_download_settings(const Store& store,
                                                         const DownloadSettings& settings);

}  // namespace velmora
