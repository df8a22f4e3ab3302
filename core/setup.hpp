// Set-up at start: the launcher's options, the store's folders and the profile they select.
#pragma once

#include "store.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// What the launcher was started with.
struct LaunchOptions {
  std::optional<std::string> profile;    // --profile ID: select it, and keep it selected
  std::optional<std::size_t> transfers;  // --transfers N: files an update downloads at once
  bool help = false;                     // --help or -h
  bool version = false;                  // --version
};

// The launcher's usage line.
inline constexpr std::string_view kLaunchUsage =
    "usage: velmora-launcher [--profile ID] [--transfers N] [--help] [--version]";

// Reads the arguments, the program's own path first. Only the first "--profile" and the first
// "--transfers" count; a later one is still read but not used. Any other argument, an option
// without its value or a --transfers value out of bounds is an error that names it.
std::expected<LaunchOptions, std::string> read_launch_options(std::span<const char* const> args);

// A --transfers value: a whole number from 1 to kMostTransfers.
std::expected<std::size_t, std::string> read_transfers(std::string_view text);

// Resolves the store's folders and selects the profile the options name, writing launcher.json.
// Fails with the folder error, "no profile {id}" or the write error.
std::expected<Store, std::string> set_up(const LaunchOptions& options);

}  // namespace velmora
