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

// `text` without white space, as Unicode defines it, at either end.
std::string_view trim_space(std::string_view text);

// The game's arguments after its program path: the user name, the token file, the gateway
// address under the flag `connect` chooses, and the log file when `log` is set.
std::vector<std::string> game_arguments(const Store& store, const Profile& profile,
                                        const Signed& session);

// Starts the game of the profile `profile_id`. Errors are the texts the page shows under Play.
std::expected<void, std::string> play(const Store& store, Events& events,
                                      const std::string& profile_id,
                                      const CheckOptions& options = {});

}  // namespace velmora
