// The Windows command line is built on every system: the Linux build tests it too.
#include "platform.hpp"

namespace velmora::platform {

std::string windows_command_line(std::span<const std::string> args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (const char ch : arg) {
      if (ch == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote: then each one is doubled, and the quote escaped.
      line.append(ch == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      line.push_back(ch);
      backslashes = 0;
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  }
  return line;
}

}  // namespace velmora::platform
