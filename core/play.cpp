#include "play.hpp"

#include "bucket.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "update.hpp"

#include <algorithm>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "account.token";
constexpr const char* kProfileGone = "This profile no longer exists.";

// The listing and its digests must come as safely as the site that named the bucket, or anyone
// on the way could swap the game the launcher runs.
std::expected<void, std::string> check_bucket_transport(const std::string& web_url,
                                                        const ClientSource& source) {
  if (http::is_https(web_url) && !http::is_https(source.url))
    return std::unexpected(source.url +
                           ": the bucket of an https accounts site must be https too.");
  return {};
}

const Profile* find_profile(const Settings& settings, const std::string& id) {
  const auto found = std::ranges::find(settings.profiles, id, &Profile::id);
  return found == settings.profiles.end() ? nullptr : &*found;
}

// The program to start: the profile's own build, or the client brought up to date just now.
struct Client {
  fs::path exe;      // absolute, or as the launcher's working directory resolves it
  std::string text;  // how the player and the game see it: messages and argument 0
  bool downloaded = false;
};

// The game starts in its own folder, so a relative path is resolved against the launcher's
// working directory first; the game still gets the path as it was typed.
std::expected<Client, std::string> own_client(std::string_view typed) {
  std::error_code error;
  fs::path exe = fs::absolute(fs::path(typed), error);
  if (error) return std::unexpected("Cannot start " + std::string(typed) + ": " + error.message());
  return Client{std::move(exe), std::string(typed), false};
}

std::expected<Client, std::string> choose_client(const Store& store, Events& events,
                                                 const Profile& profile,
                                                 const CheckOptions& options) {
  if (const std::string_view own = trim_space(profile.own_exe); !own.empty())
    return own_client(own);
  if (auto updated = update_site_client(store, events, profile.web_url, options.limits); !updated)
    return std::unexpected(updated.error());
  const fs::path exe = client_dir(store, profile.web_url) / kClientExe;
  return Client{exe, platform::native(exe), true};
}

bool names_a_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

}  // namespace

fs::path client_dir(const Store& store, std::string_view web_url) {
  return store.local_dir / "client" / site_name(web_url);
}

std::expected<void, std::string> update_site_client(const Store& store, Events& events,
                                                    const std::string& web_url,
                                                    const http::Limits& limits) {
  const fs::path folder = client_dir(store, web_url);
  // An empty name would make the client folder the one that holds every site's client.
  if (folder.filename().empty())
    return std::unexpected("The accounts site address " + web_url + " names no site.");
  // Known to a Cancel before the page hears of the update, so that it never misses one.
  const RunningUpdates::Entry running(*store.updates, folder);
  http::Limits stoppable = limits;
  stoppable.stop = &running.stop();
  report_progress(events, {"checking", "", 0, 0});
  // One connection for the client source, the listing and every download where the site and
  // its bucket are one host, rather than one each.
  const http::KeepConnections keep;
  auto source = web::client_source(web_url, stoppable);
  if (!source) return std::unexpected(update_failure(stoppable, source.error()));
  if (auto safe = check_bucket_transport(web_url, *source); !safe) return safe;
  return update_client(folder, *source, events, stoppable, store.transfers);
}

std::expected<void, std::string> cancel_update(const Store& store, const std::string& profile_id) {
  const Settings settings = load_settings(store);
  const Profile* profile = find_profile(settings, profile_id);
  if (!profile) return std::unexpected(kProfileGone);
  store.updates->cancel(client_dir(store, profile->web_url));
  return {};
}

std::vector<std::string> game_arguments(const Store& store, const Profile& profile,
                                        const Signed& session) {
  std::vector<std::string> args = {
      "-velmora-name",
      session.username,
      "-velmora-token-file",
      platform::native(store.data_dir / kTokenFile),
      profile.connect ? "-velmora-connect" : "-velmora-address",
      std::string(trim_space(profile.address)),
  };
  if (profile.log) {
    args.emplace_back("-logFile");
    args.push_back(platform::native(store.data_dir / "logs" / "client.log"));
  }
  return args;
}

std::expected<void, std::string> play(const Store& store, Events& events,
                                      const std::string& profile_id, const CheckOptions& options) {
  const Settings settings = load_settings(store);
  const Profile* profile = find_profile(settings, profile_id);
  if (!profile) return std::unexpected(kProfileGone);
  auto session = check_session(store, profile->web_url, options);
  if (!session) return std::unexpected(session.error().message);

  auto client = choose_client(store, events, *profile, options);
  if (!client) return std::unexpected(client.error());
  const fs::path& exe = client->exe;
  const std::string& exe_text = client->text;
  if (!names_a_file(exe)) return std::unexpected(exe_text + " is not a file.");

  if (auto written = platform::replace_file(store.data_dir / kTokenFile, session->token,
                                            platform::Readers::owner_only);
      !written)
    return written;
  if (profile->log) {
    if (auto made = platform::create_folders(store.data_dir / "logs"); !made) return made;
  }
  std::vector<std::string> command = {exe_text};
  std::ranges::move(game_arguments(store, *profile, *session), std::back_inserter(command));

  // A downloaded client arrives without the permission to run; the own build is run as it is.
  if (client->downloaded) {
    if (auto runnable = platform::make_executable(exe); !runnable)
      return std::unexpected("Cannot start " + exe_text + ": " + runnable.error());
  }
  if (auto started = platform::start_process(exe, command, exe.parent_path()); !started)
    return std::unexpected("Cannot start " + exe_text + ": " + started.error());
  return {};
}

}  // namespace velmora
