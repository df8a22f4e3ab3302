// Play: check the session, bring the downloaded client up to date (or take the profile's own
// build), hand the session to the game in account.token, and start the game without waiting.
#pragma once

#include "events.hpp"
#include "session.hpp"
#include "store.hpp"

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
std::expected<void, std::string> update_site_client(const Store& store, Events& events,
                                                    const std::string& web_url,
                                                    const http::Limits& limits = {});

// Stops the update of the profile's client folder that runs in this process, if one does, and
// returns once it has ended; its play then fails with kUpdateCancelled.
std::expected<void, std::string> cancel_update(const Store& store, const std::string& profile_id);

// The game's arguments after its program path: the user name, the token file, the gateway
// address under the flag `connect` chooses, and the log file when `log` is set.
std::vector<std::string> game_arguments(const Store& store, const Profile& profile,
                                        const Signed& session);

// Starts the game of the profile `profile_id`. Errors are the texts the page shows under Play.
std::expected<void, std::string> play(const Store& store, Events& events,
                                      const std::string& profile_id,
                                      const CheckOptions& options = {});

}  // namespace velmora
