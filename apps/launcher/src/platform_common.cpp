// The operating-system layer's parts that are the same on every system, built on its calls.
#include "platform.hpp"

#include <chrono>

namespace velmora::platform {

std::expected<std::string, std::string> read_file(const std::filesystem::path& file) {
  std::string text;
  auto read = read_pieces(file, [&text](std::string_view piece) { text.append(piece); });
  if (!read) return std::unexpected(read.error());
  return text;
}

std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velmora::platform
