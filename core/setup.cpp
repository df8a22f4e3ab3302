#include "setup.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velmora {

namespace {

// The argument after the first one that is exactly `name`.
std::optional<std::string_view> option_value(std::span<const char* const> args,
                                             std::string_view name) {
  const auto option =
      std::ranges::find_if(args, [name](const char* arg) { return std::string_view(arg) == name; });
  if (option == args.end() || option + 1 == args.end()) return std::nullopt;
  return std::string_view(*(option + 1));
}

}  // namespace

std::optional<std::string> profile_option(std::span<const char* const> args) {
  const auto id = option_value(args, "--profile");
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::expected<std::optional<std::size_t>, std::string> transfers_option(
    std::span<const char* const> args) {
  const auto text = option_value(args, "--transfers");
  if (!text) return std::nullopt;
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
  if (error != std::errc() || end != text->data() + text->size() || count == 0 ||
      count > kMostTransfers)
    return std::unexpected("--transfers takes a whole number from 1 to " +
                           std::to_string(kMostTransfers));
  return count;
}

std::expected<Store, std::string> set_up(std::span<const char* const> args) {
  const auto transfers = transfers_option(args);
  if (!transfers) return std::unexpected(transfers.error());
  auto store = resolve_store();
  if (!store) return store;
  store->transfers = transfers->value_or(0);
  if (const auto id = profile_option(args)) {
    if (auto selected = select_profile(*store, *id); !selected)
      return std::unexpected(selected.error());
  }
  return store;
}

}  // namespace velmora
