#include "platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, int error) {
  return native(path) + ": " + std::strerror(error);
}

// An absolute value of `variable`, else $HOME joined with `fallback`.
std::expected<fs::path, std::string> xdg_home(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && fs::path(value).is_absolute())
    return fs::path(value);
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    return fs::path(home) / fallback;
  return std::unexpected(std::string("unknown path: neither ") + variable +
                         " nor HOME names an absolute folder");
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now so that a failing close is seen; returns 0 or the errno.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

constexpr const char* kNotRegular = "not a regular file";

// Refuses anything but a regular file: a folder with the system's own reason.
std::expected<void, std::string> check_regular(int fd, const fs::path& file) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(failure(file, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(failure(file, EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(native(file) + ": " + kNotRegular);
  return {};
}

// A name no other writer in this or another process uses at the same moment.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Writes the whole text into a new file and flushes it to disk; returns 0 or the errno. The file
// is the user's alone from its first byte, and opened to others only once whole.
int write_new_file(const fs::path& file, std::string_view text, Readers readers) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  if (const int error = write_all(fd.get(), text)) return error;
  if (readers == Readers::everyone && ::fchmod(fd.get(), 0644) != 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

// The temporary files of writers that are gone: a write killed midway leaves its file behind,
// and for sessions.json or account.token that file holds a token. Files of this process are
// left alone, since another thread may be writing one.
void sweep_temporaries(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code error;
  for (fs::directory_iterator entry(target.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t writer = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (writer == ::getpid() || (writer > 0 && (::kill(writer, 0) == 0 || errno == EPERM)))
      continue;
    ::unlink(entry->path().c_str());
  }
}

// Makes a rename in `folder` survive a crash.
void sync_folder(const fs::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::string native(const fs::path& path) { return path.string(); }

// Linux file systems tell names apart by every byte.
// The paths compared are built alike (a folder and the names below it), so one file has one
// spelling: the order of their bytes tells them apart, at a fraction of the cost of comparing name
// by name, which a check of a client of many files does hundreds of thousands of times.
bool PathOrder::operator()(const fs::path& a, const fs::path& b) const {
  return a.native() < b.native();
}

std::expected<fs::path, std::string> config_home() {
  return xdg_home("XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> data_home() {
  return xdg_home("XDG_DATA_HOME", ".local/share");
}

std::expected<void, std::string> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(native(folder) + ": " + error.message());
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text,
                                              Readers readers) {
  // Renaming would replace even a file the user made read-only; refuse it as a plain write would.
  if (FileDescriptor existing(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      existing.get() < 0 && errno != ENOENT)
    return std::unexpected(failure(target, errno));

  sweep_temporaries(target);
  const fs::path temporary = temporary_beside(target);
  int error = write_new_file(temporary, text, readers);
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure(target, error));
  }
  sync_folder(target.parent_path());
  return {};
}

namespace {

// Hands what is left of the open file to `on_piece`, a piece at a time.
std::expected<void, std::string> read_to_end(int fd, const fs::path& file,
                                             const std::function<void(std::string_view)>& on_piece,
                                             const std::stop_token& stop = {}) {
  constexpr std::size_t kPiece = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(native(file) + ": " + std::string(kStopped));
    const ssize_t got = ::read(fd, buffer.get(), kPiece);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(file, errno));
    }
    on_piece(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
}

}  // namespace

std::expected<void, std::string> read_pieces(const fs::path& file,
                                             const std::function<void(std::string_view)>& on_piece,
                                             Links links, const std::stop_token& stop) {
  // Opened without blocking, so that a FIFO is refused rather than waited on; a regular file
  // reads as usual.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  FileDescriptor fd(::open(file.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(failure(file, errno));
  if (auto regular = check_regular(fd.get(), file); !regular) return regular;
  return read_to_end(fd.get(), file, on_piece, stop);
}

std::expected<FileWriter, std::string> FileWriter::append(
    const fs::path& file, const std::function<void(std::string_view)>& on_piece) {
  FileDescriptor fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure(file, errno));
  if (auto regular = check_regular(fd.get(), file); !regular)
    return std::unexpected(regular.error());
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(file, errno));
  if (info.st_nlink != 1) return std::unexpected(native(file) + ": the file has other names");
  if (auto read = read_to_end(fd.get(), file, on_piece); !read)
    return std::unexpected(read.error());
  return FileWriter(file, fd.release());
}

std::expected<FileWriter, std::string> FileWriter::create(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failure(file, errno));
  return FileWriter(file, fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FileWriter::write(std::string_view bytes) {
  if (const int error = write_all(fd_, bytes)) return std::unexpected(failure(file_, error));
  return {};
}

std::expected<void, std::string> FileWriter::close() {
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) return std::unexpected(failure(file_, errno));
  return {};
}

std::optional<std::uint64_t> file_system_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_dev);
}

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  return static_cast<std::int64_t>(time.tv_sec) * kPerSecond + time.tv_nsec;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                      .number = static_cast<std::uint64_t>(info.st_ino),
                      .size = static_cast<std::uint64_t>(info.st_size),
                      .modified_ns = nanoseconds(info.st_mtim),
                      .changed_ns = nanoseconds(info.st_ctim)};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure(to, errno));
  return {};
}

namespace {

// How often a wait for a lock that another holds looks at its stop.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// Waits for the lock on an open lock file; the descriptor is closed when that fails. The holder
// may be another launcher that hangs, so the wait tries again and again rather than block in
// flock, and ends when its stop is asked for.
std::expected<FileLock, std::string> wait_for_lock(FileLock lock, int fd, const fs::path& file,
                                                   const std::stop_token& stop) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(failure(file, errno));
    if (stop.stop_requested()) return std::unexpected(native(file) + ": " + std::string(kStopped));
    std::this_thread::sleep_for(kLockPoll);
  }
  return lock;
}

bool may_not_write(int error) { return error == EACCES || error == EROFS || error == EPERM; }

}  // namespace

std::expected<std::optional<FileLock>, std::string> FileLock::take_where_possible(
    const fs::path& lock_file, const std::stop_token& stop) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  // A lock file someone else made read-only still serves: flock needs no write access.
  if (fd < 0 && may_not_write(errno)) {
    fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
  }
  if (fd < 0) return std::unexpected(failure(lock_file, errno));
  auto locked = wait_for_lock(FileLock(fd), fd, lock_file, stop);
  if (!locked) return std::unexpected(locked.error());
  return std::optional<FileLock>(std::move(*locked));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

std::expected<void, std::string> make_executable(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::strerror(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegular);
  // Execute wherever read is allowed: r-- becomes r-x, and no one gains more than that.
  const mode_t readers = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  const mode_t runnable = (info.st_mode & 07777) | (readers >> 2);
  // A file that already runs is left as it is: it may be a shared install the player cannot change.
  if (runnable != (info.st_mode & 07777) && ::fchmod(fd.get(), runnable) != 0)
    return std::unexpected(std::strerror(errno));
  return {};
}

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  ~SpawnActions() {
    if (error == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::expected<void, std::string> start_process(const fs::path& program,
                                               std::span<const std::string> args,
                                               const fs::path& working_dir) {
  SpawnActions spawn;
  if (spawn.error != 0) return std::unexpected(std::strerror(spawn.error));
  int error = 0;
  if (!working_dir.empty())
    error = posix_spawn_file_actions_addchdir_np(&spawn.actions, working_dir.c_str());
  // The game gets the standard streams and nothing else the launcher holds open.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (error != 0) return std::unexpected(std::strerror(error));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  error = posix_spawn(&child, program.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  if (error != 0) return std::unexpected(std::strerror(error));
  // Nobody waits for the game; this thread only collects its exit so that no zombie stays.
  try {
    std::thread([child] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): the game still runs;
  }                                     // its exit is collected when the launcher ends
  return {};
}

std::expected<void, std::string> run_on_thread(std::size_t stack_bytes,
                                               const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes))
    return std::unexpected(std::strerror(error));
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0)
    error = pthread_create(
        &thread, &attributes,
        [](void* job) -> void* {
          (*static_cast<const std::function<void()>*>(job))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (error == 0) error = pthread_join(thread, nullptr);
  if (error != 0) return std::unexpected(std::strerror(error));
  return {};
}

}  // namespace velmora::platform
