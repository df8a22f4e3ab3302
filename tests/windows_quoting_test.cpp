// The Windows command line: each argument must come back unchanged through the C runtime's
// parsing, whatever spaces, tabs, quotes and backslashes it holds.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The Microsoft C runtime's rules for splitting a command line (arguments after the first):
// space and tab separate outside quotes; 2n backslashes before a quote give n and the quote
// opens or closes; 2n+1 give n and a literal quote; other backslashes are literal; "" inside
// quotes is a literal quote.
std::vector<std::string> parse_like_the_c_runtime(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++backslashes;
        const bool before_quote = i < line.size() && line[i] == '"';
        arg.append(before_quote ? backslashes / 2 : backslashes, '\\');
        if (before_quote && backslashes % 2 == 1) arg.push_back(line[i++]);
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
}

struct Case {
  std::string arg;
  std::string quoted;
};

// Pairs taken from the documented examples of the convention.
const Case kCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"a b c", "\"a b c\""},
    {"tab\there", "\"tab\there\""},
    {"line\nbreak", "\"line\nbreak\""},
    {"ab\"c", "\"ab\\\"c\""},
    {"\\", "\\"},
    {"a\\\\b", "a\\\\b"},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"a b\\", "\"a b\\\\\""},
    {"C:\\Program Files\\Velmora\\", "\"C:\\Program Files\\Velmora\\\\\""},
    {"\\\\server\\share", "\\\\server\\share"},
    {"\"\"", "\"\\\"\\\"\""},
    {"x\\\\\"", "\"x\\\\\\\\\\\"\""},
    {"caf\xC3\xA9", "caf\xC3\xA9"},
};

TEST(WindowsCommandLine, QuotesEachArgumentAsDocumented) {
  for (const Case& c : kCases) {
    const std::vector<std::string> one = {c.arg};
    EXPECT_EQ(platform::windows_command_line(one), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  std::vector<std::string> args = {"C:\\Games\\velmora-client.exe", "-velmora-name", "ann lee",
                                   "-velmora-address", ""};
  for (const Case& c : kCases) args.push_back(c.arg);
  const std::string line = platform::windows_command_line(args);
  EXPECT_EQ(parse_like_the_c_runtime(line), args) << line;
}

}  // namespace
}  // namespace velmora
