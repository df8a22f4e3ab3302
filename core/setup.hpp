// Set-up at start: the store's folders and the "--profile" and "--transfers" options.
#pragma once

#include "store.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace velmora {

// The argument after the first one that is exactly "--profile", the program's own path
// included; none when "--profile" is absent or last. Later occurrences are not looked at.
std::optional<std::string> profile_option(std::span<const char* const> args);

// The most files an update may download at once.
inline constexpr std::size_t kMostTransfers = 32;

// The number after "--transfers", read as profile_option reads its ID: none when the option is
// absent or last, an error unless it is a whole number from 1 to kMostTransfers.
std::expected<std::optional<std::size_t>, std::string> transfers_option(
    std::span<const char* const> args);

// Resolves the store's folders and selects the profile the arguments name, writing
// launcher.json, and sets the store's transfers from "--transfers". Fails with the folder error,
// "no profile {id}", the write error or the option's error.
std::expected<Store, std::string> set_up(std::span<const char* const> args);

}  // namespace velmora
