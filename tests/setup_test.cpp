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

TEST(TransfersOption, TakesAWholeNumberWithinTheBound) {
  using Args = std::vector<const char*>;
  const std::pair<Args, std::expected<std::optional<std::size_t>, std::string>> cases[] = {
      {{"launcher"}, std::nullopt},
      {{"launcher", "--transfers"}, std::nullopt},
      {{"launcher", "--transfers", "1"}, 1},
      {{"launcher", "--profile", "p", "--transfers", "32"}, 32},
      {{"launcher", "--transfers", "6", "--transfers", "x"}, 6},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(transfers_option(args), expected) << args.size();
  const std::string refusal = "--transfers takes a whole number from 1 to 32";
  for (const char* bad : {"0", "33", "-1", "4x", "", " 4", "99999999999999999999999"})
    EXPECT_EQ(transfers_option(Args{"launcher", "--transfers", bad}), std::unexpected(refusal))
        << bad;
}

}  // namespace
}  // namespace velmora
