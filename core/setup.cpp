/*
 * Reads the command line into LaunchOptions, then opens the store and selects the profile they
 * name. Failures come back as text for the caller; nothing is printed here.
 */
#include "setup.hpp"

#include <charconv>

namespace velmora {

std::expected<std::size_t, std::string> read_transfers(std::string_view text) {
  std::size_t count = 0;
  // from_chars takes no leading space or sign and stops at the first other character, so "12x" is
  // caught by `end`, and "", "-1" or an overflowing number by `error`.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count == 0 ||
      count > kMostTransfers)
    return std::unexpected("--transfers takes a whole number from 1 to " +
                           std::to_string(kMostTransfers));
  return count;
}

std::expected<LaunchOptions, std::string> read_launch_options(std::span<const char* const> args) {
  LaunchOptions options;
  // args[0] is the program's name; an empty span is fine too.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Reading goes on, so a bad argument after --help still fails.
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg != "--profile" && arg != "--transfers")
      return std::unexpected(arg.starts_with("-") ? "unknown option " + std::string(arg)
                                                  : "unexpected argument " + std::string(arg));
    if (i + 1 == args.size())
      return std::unexpected(std::string(arg) +
                             (arg == "--profile" ? " needs a profile id" : " needs a number"));
    // The next argument is taken whatever it looks like: "--profile --help" names the profile
    // "--help".
    const std::string_view value = args[++i];
    if (arg == "--profile") {
      if (!options.profile) options.profile = std::string(value);
      continue;
    }
    const auto transfers = read_transfers(value);
    if (!transfers) return std::unexpected(transfers.error());
    // The first of repeated options counts, but later numbers are still checked.
    if (!options.transfers) options.transfers = *transfers;
  }
  return options;
}

std::expected<Store, std::string> set_up(const LaunchOptions& options) {
  auto store = resolve_store();
  if (!store) return store;
  if (options.profile) {
    if (auto selected = select_profile(*store, *options.profile); !selected)
      return std::unexpected(selected.error());
  }
  return store;
}

}  // namespace velmora
