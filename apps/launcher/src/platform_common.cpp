// The operating-system layer's parts that are the same on every system, built on its calls.
#include "platform.hpp"

namespace velmora::platform {

std::expected<std::string, std::string> read_file(const std::filesystem::path& file) {
  std::string text;
  auto read = read_pieces(file, [&text](std::string_view piece) { text.append(piece); });
  if (!read) return std::unexpected(read.error());
  return text;
}

}  // namespace velmora::platform
