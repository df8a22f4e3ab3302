/*
 * Checks the strict parser with a table of accepted and refused texts, then the readers built on
 * it: counts, settings and accounts with their error texts, and the store's loaders fed with a
 * directory of suite files. A parse gives a value or an error, so the result is tested first, or
 * dereferenced directly where the text is known to be well formed.
 */
#include "json.hpp"
#include "store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

struct ParseCase {
  const char* label;
  std::string text;
  bool accepted;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }
};

class ParseJson : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJson, AcceptsExactlyOneValueOfStrictJson) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.label;
}

// The label also becomes the test's name, so labels must stay distinct after test_name has
// converted them. The NUL row passes the length 3, because a std::string made from the bare
// literal would stop at the NUL and hold a valid {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(ParseCase{"object", R"({"a":1})", true},
                      ParseCase{"whitespace around", " \t\r\n{}\n\t ", true},
                      ParseCase{"non-ASCII text", "\"h\xC3\xA9llo\"", true},
                      ParseCase{"empty", "", false},
                      ParseCase{"byte-order mark", "\xEF\xBB\xBF{}", false},
                      ParseCase{"second value", "{} {}", false},
                      ParseCase{"trailing garbage", "{}x", false},
                      ParseCase{"NUL after value", std::string("{}\0", 3), false},
                      ParseCase{"form feed around", "\f{}", false},
                      ParseCase{"repeated member", R"({"a":1,"a":2})", false},
                      ParseCase{"repeated nested member", R"({"x":{"a":1,"a":1}})", false},
                      ParseCase{"invalid UTF-8 in text", "\"\xFF\"", false},
                      ParseCase{"lone surrogate escape", R"("\uD800")", false},
                      ParseCase{"comment", "{} // note", false}),
    [](const auto& info) { return testing::test_name(info.param.label); });

// The later u replaces the earlier one whole, so a is 2. One level down a repeated name is still
// refused.
TEST(ParseJson, MapLevelKeepsTheLaterOfTwoMembers) {
  auto value = parse_json(R"({"u":{"a":1},"u":{"a":2}})", RepeatedNames::last_wins_at_top);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["u"]["a"], 2);
  EXPECT_FALSE(parse_json(R"({"u":{"a":1,"a":2}})", RepeatedNames::last_wins_at_top));
}

TEST(ReadCount, TakesOnlyWholeNumbersThatFitSixtyFourBits) {
  // The two long numbers are 2^64 - 1, the largest that fits, and one more. 1.0 is refused
  // although its value is whole.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1700000000", 1700000000},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.7e9", std::nullopt},
      {"1.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    auto count = read_count(*value);
    EXPECT_EQ(count ? std::optional(*count) : std::nullopt, expected) << text;
  }
}

TEST(FieldReader, NamesTheFieldThatFailed) {
  // The error spells the way down to the bad value: field, item index counted from 0, inner field.
  auto settings = decode_settings(
      *parse_json(R"({"selected":"a","profiles":[{"id":"a","name":"A","web_url":"","address":"",)"
                  R"("own_exe":"","log":"true","connect":true}]})"));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(),
            "profiles: item 0: log: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(decode_account(*parse_json(R"(["a"])")).error(), "invalid length 1, expected 2 fields");
  EXPECT_EQ(decode_account(*parse_json(R"({"username":"a"})")).error(), "missing field `email`");
}

// A public conformance suite: y_ files must be accepted, n_ files refused, and no file may crash
// or confuse the readers of the launcher's own files.
TEST(JsonSuite, EveryFileIsHandledAndNoneCrashesTheFileReaders) {
  testing::TempDir dir;
  const Store store = dir.store();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_JSON_SUITE)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing::read_text_file(entry.path());
    const bool parsed = parse_json(text).has_value();
    // Files with a repeated name are valid to the suite but refused by the default parse, so they
    // are exempt. Files with neither prefix only go through the loader checks below.
    if (name.starts_with("y_") && name.find("duplicated_key") == std::string::npos) {
      EXPECT_TRUE(parsed) << name;
    }
    if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed) << name;
    }

    testing::write_text_file(store.data_dir / "launcher.json", text);
    testing::write_text_file(store.data_dir / "sessions.json", text);
    EXPECT_EQ(load_settings(store), default_settings()) << name;
    EXPECT_TRUE(load_sessions(store).empty()) << name;
    ++files;
  }
  // An empty directory would skip the loop and pass without having checked anything.
  ASSERT_GT(files, 0) << "the suite is missing";
}

}  // namespace
}  // namespace velmora
