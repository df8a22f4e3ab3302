// The operating-system calls the launcher makes, kept in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::platform {

// A path as the system writes it, for messages.
std::string native(const std::filesystem::path& path);

// Per-user folders: the configuration home ($XDG_CONFIG_HOME, else ~/.config) and the data home
// ($XDG_DATA_HOME, else ~/.local/share). Relative values are ignored, as the XDG rules ask.
std::expected<std::filesystem::path, std::string> config_home();
std::expected<std::filesystem::path, std::string> data_home();

// Creates a folder with every missing parent. Errors read "{folder}: {reason}".
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

std::expected<std::string, std::string> read_file(const std::filesystem::path& file);

enum class Readers { everyone, owner_only };

// Replaces `target` whole, so that no reader and no crash ever sees part of the new text: the
// text goes to a new file beside it, is flushed to disk, then renamed over the target. A target
// that exists but may not be written is refused as a plain write would refuse it. Errors read
// "{target}: {reason}".
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view text, Readers readers);

// Runs `work` on a new thread with a stack of `stack_bytes`, and waits for it to end.
std::expected<void, std::string> run_on_thread(std::size_t stack_bytes,
                                               const std::function<void()>& work);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t now_seconds();

}  // namespace velmora::platform
