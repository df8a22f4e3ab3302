// Set-up at start: the store's folders and the "--profile" option.
#pragma once

#include "store.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velmora {

// The argument after the first one that is exactly "--profile", the program's own path
// included; none when "--profile" is absent or last. Later occurrences are not looked at.
std::optional<std::string> profile_option(std::span<const char* const> args);

// Resolves the store's folders and selects the profile the arguments name, writing
// launcher.json. Fails with the folder error, "no profile {id}" or the write error.
std::expected<Store, std::string> set_up(std::span<const char* const> args);

}  // namespace velmora
