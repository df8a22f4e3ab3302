// The operating-system layer's parts that are the same on every system, built on its calls.
#include "platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velmora::platform {

std::expected<std::string, std::string> read_file(const std::filesystem::path& file,
                                                  std::uint64_t max_bytes) {
  const auto too_large = [&] {
    return std::unexpected(native(file) + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // Asked first so that a large file is refused unread; counted too, for a file that grows.
  std::error_code unknown;
  if (const auto size = std::filesystem::file_size(file, unknown); !unknown && size > max_bytes)
    return too_large();
  std::string text;
  bool over = false;
  auto read = read_pieces(file, [&](std::string_view piece) {
    over = over || piece.size() > max_bytes - text.size();
    if (!over) text.append(piece);
  });
  if (!read) return std::unexpected(read.error());
  if (over) return too_large();
  return text;
}

std::expected<FileLock, std::string> FileLock::take(const std::filesystem::path& lock_file,
                                                    const std::stop_token& stop) {
  auto lock = take_where_possible(lock_file, stop);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(native(lock_file) + ": " + std::strerror(EACCES));
  return std::move(**lock);  // NOLINT(bugprone-unchecked-optional-access): checked above
}

std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velmora::platform
