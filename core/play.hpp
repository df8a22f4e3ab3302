// Play: check the session, bring the downloaded client up to date (or take the profile's own
// build), hand the session to the game in account.token, and start the game without waiting.
#pragma once

#include "error.hpp"
#include "events.hpp"
#include "session.hpp"
#include "starts.hpp"
#include "store.hpp"
#include "update.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The site's client folder: local_dir/client/{site name}, where the site name is `web_url` after
// its last "://" with every character but an ASCII letter or digit made "_".
std::filesystem::path client_dir(const Store& store, std::string_view web_url);

// Brings the site's client folder up to date: the "checking" step, the site asked where it
// publishes its client, then the update from there.
Outcome<void> update_site_client(const Store& store, Events& events, const std::string& web_url,
                                 UpdateOptions options = {});

// The game's arguments after its program path: the user name, the token file, the gateway
// address under the flag `connect` chooses, and the log file when `log` is set.
std::vector<std::string> game_arguments(const Store& store, const Profile& profile,
                                        const Signed& session);

// What a start, or a Cancel, of a profile id that no profile has answers.
inline constexpr std::string_view kProfileGone = "This profile no longer exists.";

// What a start takes from its surroundings besides the store.
// NOLINTBEGIN(readability-redundant-member-init): g++ warns of PlayOptions{...} without them
struct PlayOptions {
  CheckOptions check = {};    // the session check's; its limits bound the update's requests too
  std::size_t transfers = 0;  // files the update downloads at once; 0: the update's default
  // Where a Cancel and the closing window find this start while it runs; none: nothing can stop
  // it.
  RunningStarts* starts = nullptr;
  // The speed cap that the downloads share with every other update; none: no cap.
  http::SpeedCap* cap = nullptr;
  // The update's seam; play passes UpdatePoint::before_game itself.
  UpdateSeam seam = {};
};
// NOLINTEND(readability-redundant-member-init)

// What a check or a repair of a profile that starts its own client answers.
inline constexpr std::string_view kOwnClientNotChecked =
    "This profile starts its own client: there are no downloaded files to verify.";
// What a check of the files that a Cancel stopped answers.
inline constexpr std::string_view kVerifyCancelled = "The check of the files was cancelled.";

// Hashes every file of the profile's downloaded client, whatever the record of verified files
// says, with "verifying" steps, and tells what an update would fetch; fetches nothing.
Outcome<Changes> verify_files(const Store& store, Events& events, const std::string& profile_id,
                              const PlayOptions& options = {});

// Brings the profile's downloaded client up to date as Play does, without starting the game:
// what it fetched.
Outcome<Changes> repair_files(const Store& store, Events& events, const std::string& profile_id,
                              const PlayOptions& options = {});

// Starts the game of the profile `profile_id`. Error texts are those the page shows under Play;
// a start that was asked to stop ends with kUpdateCancelled and never starts the game.
Outcome<void> play(const Store& store, Events& events, const std::string& profile_id,
                   const PlayOptions& options = {});

}  // namespace velmora
