#include "play.hpp"

#include "bucket.hpp"
#include "build_config.hpp"
#include "platform.hpp"
#include "text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "account.token";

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
Outcome<Client> own_client(std::string_view typed) {
  std::error_code error;
  fs::path exe = fs::absolute(fs::path(typed), error);
  if (error)
    return fail(ErrorKind::file_system,
                "Cannot start " + std::string(typed) + ": " + error.message());
  return Client{std::move(exe), std::string(typed), false};
}

Client downloaded_client(const fs::path& folder) {
  const fs::path exe = folder / kClientExe;
  return Client{exe, platform::native(exe), true};
}

bool names_a_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Hands the session to the game and starts it, without waiting for it.
Outcome<void> start_game(const Store& store, const Profile& profile, const Signed& session,
                         const Client& client) {
  const fs::path& exe = client.exe;
  const std::string& exe_text = client.text;
  if (!names_a_file(exe)) return fail(ErrorKind::file_system, exe_text + " is not a file.");

  if (auto written = platform::replace_file(store.data_dir / kTokenFile, session.token,
                                            platform::Readers::owner_only);
      !written)
    return fail(ErrorKind::file_system, written.error());
  if (profile.log) {
    if (auto made = platform::create_folders(store.data_dir / "logs"); !made)
      return fail(ErrorKind::file_system, made.error());
  }
  std::vector<std::string> command = {exe_text};
  std::ranges::move(game_arguments(store, profile, session), std::back_inserter(command));

  // A downloaded client arrives without the permission to run; the own build is run as it is.
  if (client.downloaded) {
    if (auto runnable = platform::make_executable(exe); !runnable)
      return fail(ErrorKind::file_system, "Cannot start " + exe_text + ": " + runnable.error());
  }
  if (auto started = platform::start_process(exe, command, exe.parent_path()); !started)
    return fail(ErrorKind::file_system, "Cannot start " + exe_text + ": " + started.error());
  return {};
}

// The events of one start, each naming the profile whose Play made it: the window may run the
// starts of several profiles at once, and the page shows each one's progress under its profile.
class StartEvents final : public Events {
 public:
  StartEvents(Events& events, std::string profile_id)
      : events_(events), profile_id_(std::move(profile_id)) {}

  void emit(std::string_view name, const OrderedJson& payload) override {
    OrderedJson named = payload;
    named["profileId"] = profile_id_;
    events_.emit(name, named);
  }

 private:
  Events& events_;
  const std::string profile_id_;
};

// The production site's releases are signed by the key built in; any other site's by the key
// that its first signed release came with.
std::string built_in_key(std::string_view web_url) {
  return web_url == build::kProductionSite ? build::kProductionReleaseKey : "";
}

UpdateOptions update_options(const Store& store, const Profile& profile,
                             const PlayOptions& options) {
  return {.limits = options.check.limits,
          .transfers = options.transfers,
          .cap = options.cap,
          .pins = store,
          .built_in_key = built_in_key(profile.web_url),
          .seam = options.seam};
}

}  // namespace

fs::path client_dir(const Store& store, std::string_view web_url) {
  return store.local_dir / "client" / site_name(web_url);
}

Outcome<void> update_site_client(const Store& store, Events& events, const std::string& web_url,
                                 UpdateOptions options) {
  options.pins = store;
  options.built_in_key = built_in_key(web_url);
  UpdateJob job(client_dir(store, web_url), events, std::move(options));
  return job.update_from_site(web_url);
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

namespace {

// The profile whose downloaded client a check or a repair works on.
Outcome<Profile> profile_with_client(const Store& store, const std::string& profile_id) {
  const Settings settings = load_settings(store);
  const Profile* profile = find_profile(settings, profile_id);
  if (!profile) return fail(ErrorKind::refused, std::string(kProfileGone));
  if (!trim_space(profile->own_exe).empty())
    return fail(ErrorKind::refused, std::string(kOwnClientNotChecked));
  return *profile;
}

// A job on the profile's client folder, known to a Cancel while it runs, its events naming the
// profile.
class ProfileJob {
 public:
  ProfileJob(const Store& store, Events& events, const Profile& profile, const PlayOptions& options,
             bool in_full)
      : events_(events, profile.id), job_(client_dir(store, profile.web_url), events_, [&] {
          UpdateOptions update = update_options(store, profile, options);
          update.check_in_full = in_full;
          return update;
        }()) {
    if (options.starts)
      running_.emplace(*options.starts, profile.id, job_.folder(), job_.stop_source());
  }

  UpdateJob& job() { return job_; }

 private:
  StartEvents events_;
  UpdateJob job_;
  std::optional<RunningStarts::Entry> running_;
};

}  // namespace

Outcome<Changes> verify_files(const Store& store, Events& events, const std::string& profile_id,
                              const PlayOptions& options) {
  auto profile = profile_with_client(store, profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  ProfileJob verifying(store, events, *profile, options, true);
  auto changes = verifying.job().verify_from_site(profile->web_url);
  if (!changes && changes.error().kind == ErrorKind::cancelled)
    return fail(ErrorKind::cancelled, std::string(kVerifyCancelled));
  return changes;
}

Outcome<Changes> repair_files(const Store& store, Events& events, const std::string& profile_id,
                              const PlayOptions& options) {
  auto profile = profile_with_client(store, profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  ProfileJob repairing(store, events, *profile, options, false);
  if (auto updated = repairing.job().update_from_site(profile->web_url); !updated)
    return std::unexpected(std::move(updated.error()));
  return repairing.job().changes();
}

Outcome<void> play(const Store& store, Events& events, const std::string& profile_id,
                   const PlayOptions& options) {
  const Settings settings = load_settings(store);
  const Profile* profile = find_profile(settings, profile_id);
  if (!profile) return fail(ErrorKind::refused, std::string(kProfileGone));
  auto session = check_session(store, profile->web_url, options.check);
  if (!session) return std::unexpected(std::move(session.error()));

  if (const std::string_view own = trim_space(profile->own_exe); !own.empty()) {
    auto client = own_client(own);
    if (!client) return std::unexpected(std::move(client.error()));
    return start_game(store, *profile, *session, *client);
  }
  // Known to a Cancel before the page hears of the update, and until the game has started or the
  // start has failed: a Cancel answers only once nothing of this start runs any more.
  ProfileJob start(store, events, *profile, options, false);
  UpdateJob& job = start.job();
  if (auto updated = job.update_from_site(profile->web_url); !updated) return updated;
  if (options.seam) options.seam(UpdatePoint::before_game, job.stop_source().get_token());
  // The player's Cancel after the last file came in, or the window closed: no game.
  if (job.stop_requested()) return fail(ErrorKind::cancelled, std::string(kUpdateCancelled));
  return start_game(store, *profile, *session, downloaded_client(job.folder()));
}

}  // namespace velmora
