/*
 * Checks how a launcher command line is read: an argument list goes in, and the options found or a
 * refusal text comes out. Read holds the options as one comparable value, so a table row is a
 * whole outcome. Bad numbers also go straight to read_transfers.
 */
#include "setup.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

using Args = std::vector<const char*>;

struct Read {
  std::optional<std::string> profile = {};
  std::optional<std::size_t> transfers = {};
  bool help = false;
  bool version = false;
  bool operator==(const Read&) const = default;
};

std::expected<Read, std::string> read(const Args& args) {
  auto options = read_launch_options(args);
  if (!options) return std::unexpected(options.error());
  return Read{options->profile, options->transfers, options->help, options->version};
}

TEST(LaunchOptions, TakesTheFirstOfEachOptionWithItsValue) {
  // The word after --profile is its value even when it looks like an option, so --profile
  // --profile gives the id --profile.
  const std::pair<Args, Read> cases[] = {
      {{"launcher"}, {}},
      {{"launcher", "--profile", "local"}, {.profile = "local"}},
      {{"launcher", "--profile", "local", "--profile", "other"}, {.profile = "local"}},
      {{"launcher", "--profile", "--profile"}, {.profile = "--profile"}},
      {{"launcher", "--profile", ""}, {.profile = ""}},
      {{"launcher", "--transfers", "1"}, {.transfers = 1}},
      {{"launcher", "--profile", "p", "--transfers", "32"}, {.profile = "p", .transfers = 32}},
      {{"launcher", "--transfers", "6", "--transfers", "7"}, {.transfers = 6}},
      {{"launcher", "--version", "-h"}, {.help = true, .version = true}},
      {{"launcher", "--help"}, {.help = true}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(read(args), expected) << args.size();
}

TEST(LaunchOptions, RefusesWhatItDoesNotTake) {
  // In local --profile the refusal names local, the earlier fault. A repeated --transfers still
  // has its value checked, although the first one counts.
  const std::pair<Args, std::string> cases[] = {
      {{"launcher", "--profile"}, "--profile needs a profile id"},
      {{"launcher", "--transfers"}, "--transfers needs a number"},
      {{"launcher", "--profile=local"}, "unknown option --profile=local"},
      {{"launcher", "--Profile", "local"}, "unknown option --Profile"},
      {{"launcher", "local", "--profile"}, "unexpected argument local"},
      {{"launcher", "--transfers", "6", "--transfers", "x"},
       "--transfers takes a whole number from 1 to 32"},
  };
  for (const auto& [args, refusal] : cases)
    EXPECT_EQ(read(args), std::unexpected(refusal)) << refusal;
  // The whole text must be the number: 4x and a leading space are refused, and so are more digits
  // than an integer holds.
  for (const char* bad : {"0", "33", "-1", "4x", "", " 4", "99999999999999999999999"})
    EXPECT_EQ(read_transfers(bad),
              std::unexpected(std::string("--transfers takes a whole number from 1 to 32")))
        << bad;
}

}  // namespace
}  // namespace velmora
