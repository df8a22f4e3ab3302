#include "setup.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(ProfileOption, TakesTheArgumentAfterTheFirstExactOption) {
  using Args = std::vector<const char*>;
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"launcher"}, std::nullopt},
      {{"launcher", "--profile", "local"}, "local"},
      {{"launcher", "--profile"}, std::nullopt},
      {{"launcher", "--profile=local"}, std::nullopt},
      {{"launcher", "--Profile", "local"}, std::nullopt},
      {{"launcher", "--profile", "local", "--profile", "other"}, "local"},
      {{"launcher", "--profile", "--profile"}, "--profile"},
      {{"launcher", "--profile", ""}, ""},
      {{"--profile", "first"}, "first"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(profile_option(args), expected) << (args.size() > 1 ? args[1] : "");
}

}  // namespace
}  // namespace velmora
