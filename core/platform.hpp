// The operating-system calls the launcher makes, kept in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmora::platform {

// A path as the system writes it, for messages.
std::string native(const std::filesystem::path& path);

// Orders paths name by name as the system's file system compares names: exactly on Linux,
// ignoring letter case on Windows as NTFS does, so that two spellings of one file are one path.
struct PathOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// Per-user folders: the configuration home ($XDG_CONFIG_HOME, else ~/.config) and the data home
// ($XDG_DATA_HOME, else ~/.local/share). Relative values are ignored, as the XDG rules ask.
std::expected<std::filesystem::path, std::string> config_home();
std::expected<std::filesystem::path, std::string> data_home();

// Creates a folder with every missing parent. Errors read "{folder}: {reason}".
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Whether a read goes through a link that stands at the file's own place. Folders on the way are
// followed either way.
enum class Links { follow, refuse };

// Only regular files are read: a FIFO, a device or a folder is refused at once, never waited on
// or read without end. Errors read "{file}: {reason}".
std::expected<std::string, std::string> read_file(const std::filesystem::path& file,
                                                  std::uint64_t max_bytes);

enum class Readers { everyone, owner_only };

// Replaces `target` whole, so that no reader and no crash ever sees part of the new text: the
// text goes to a new file beside it (the user's alone until it is whole), is flushed to disk, then
// renamed over the target, and the folder is synced. Temporary files that writers killed midway
// left beside the target are swept first. A target that exists but may not be written is refused
// as a plain write would refuse it. Errors read "{target}: {reason}".
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view text, Readers readers);

// Hands the file's bytes to `on_piece` in pieces of a fixed size, so memory does not follow the
// file's size. Only a regular file is read, as with read_file. Once `stop` is asked for, the read
// ends at the next piece with kStopped.
std::expected<void, std::string> read_pieces(const std::filesystem::path& file,
                                             const std::function<void(std::string_view)>& on_piece,
                                             Links links = Links::follow,
                                             const std::stop_token& stop = {});

// The reason of a wait or a read that ended because its stop was asked for.
inline constexpr std::string_view kStopped = "stopped";

// A file written piece by piece. Errors read "{file}: {reason}".
class FileWriter {
 public:
  // Creates a new file, the user's and others' to read; fails when anything stands at the path,
  // a link included, so that nothing is ever written through one.
  static std::expected<FileWriter, std::string> create(const std::filesystem::path& file);
  // Opens an existing file to write after its end, handing its bytes so far to `on_piece` first,
  // as read_pieces does. Only a regular file that has this one name is opened: never one behind a
  // link at the path, nor one with another name elsewhere (a hard link), which would change too.
  static std::expected<FileWriter, std::string> append(
      const std::filesystem::path& file, const std::function<void(std::string_view)>& on_piece);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  ~FileWriter();

  std::expected<void, std::string> write(std::string_view bytes);
  // Closes now, so that a failing close is reported.
  std::expected<void, std::string> close();

 private:
  FileWriter(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::filesystem::path file_;
  int fd_;
};

// What tells one version of a file from another without reading it: which file it is (its file
// system and its number there), its size, and when its bytes and when anything about it last
// changed, to the nanosecond where the system keeps that. Any write, a restored modification time
// included, changes the change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `file`, folders on the way followed; none for anything
// else, a link at the file's own place included, or when it cannot be told.
std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

// Which file system holds `path`, links followed: the same number for every path on one file
// system, another for each other one. None when it cannot be told.
std::optional<std::uint64_t> file_system_of(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing a file there. On Windows a `to` that another program holds
// open (the game still running, a scanner reading it) is waited for, briefly, before the rename
// fails. Errors read "{to}: {reason}".
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// An exclusive lock on `lock_file` (created when missing), held across threads and processes
// until the object goes. Taking it waits for the holder to let go, or until `stop` is asked for
// (within about 50 ms), which fails with "{lock_file}: stopped".
class FileLock {
 public:
  static std::expected<FileLock, std::string> take(const std::filesystem::path& lock_file,
                                                   const std::stop_token& stop = {});
  // As take, but none when the lock file is missing and nothing may be written where it goes (a
  // read-only folder or file system): there, no one else can change anything either.
  static std::expected<std::optional<FileLock>, std::string> take_where_possible(
      const std::filesystem::path& lock_file, const std::stop_token& stop = {});
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Lets the owner, and whoever may read the file, run it: downloaded programs arrive without the
// execute permission. Only a regular file at the path itself is changed, never one behind a link.
// The error is the system's reason.
std::expected<void, std::string> make_executable(const std::filesystem::path& file);

// Starts `program` with `args` (argument 0 included) in `working_dir` (the launcher's own when
// empty), with the launcher's environment and standard streams and no other open file, and lets
// it go: nothing waits for it, and it is reaped when it ends. The error is the system's reason.
std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               std::span<const std::string> args,
                                               const std::filesystem::path& working_dir);

// The command line that hands `args` to a Windows program so that the C runtime's parsing gives
// each one back unchanged: an argument with no space, tab, newline or quote stays as it is;
// any other, and the empty one, is quoted, with a quote escaped by a backslash and backslashes
// doubled where they come before a quote or the closing quote.
std::string windows_command_line(std::span<const std::string> args);

// Runs `work` on a new thread with a stack of `stack_bytes`, and waits for it to end.
std::expected<void, std::string> run_on_thread(std::size_t stack_bytes,
                                               const std::function<void()>& work);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t now_seconds();

}  // namespace velmora::platform
