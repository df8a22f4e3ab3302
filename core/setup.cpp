#include "setup.hpp"

#include <algorithm>
#include <string_view>

namespace velmora {

std::optional<std::string> profile_option(std::span<const char* const> args) {
  const auto option = std::ranges::find_if(
      args, [](const char* arg) { return std::string_view(arg) == "--profile"; });
  if (option == args.end() || option + 1 == args.end()) return std::nullopt;
  return std::string(*(option + 1));
}

std::expected<Store, std::string> set_up(std::span<const char* const> args) {
  auto store = resolve_store();
  if (!store) return store;
  if (const auto id = profile_option(args)) {
    if (auto selected = select_profile(*store, *id); !selected)
      return std::unexpected(selected.error());
  }
  return store;
}

}  // namespace velmora
