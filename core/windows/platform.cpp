// The Windows side of platform.hpp: wide-character Win32 calls, UTF-8 at the edges.
#include "platform.hpp"

#include "windows/wide.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <io.h>
#include <knownfolders.h>
#include <process.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

using win::utf8;
using win::wide;

// The system's text for an error code, on one line and without its closing full stop, like the
// reasons the Linux build gives.
std::string reason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message =
      length ? utf8(std::wstring_view(text, length)) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  for (char& ch : message)
    if (ch == '\r' || ch == '\n') ch = ' ';
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

std::string failure(const fs::path& path, DWORD error) {
  return native(path) + ": " + reason(error);
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_file(const fs::path& file, DWORD access, DWORD share, DWORD disposition,
                 SECURITY_ATTRIBUTES* security = nullptr, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  HANDLE handle = CreateFileW(file.c_str(), access, share, security, disposition, flags, nullptr);
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The classes in the header keep a C runtime descriptor; on Windows it wraps the file's handle.
int descriptor_of(Handle handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), 0);
  if (fd >= 0) handle.release();
  return fd;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

DWORD write_all(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), piece, &written, nullptr)) return GetLastError();
    text.remove_prefix(written);
  }
  return 0;
}

// A security descriptor whose protected DACL lets the current user, and no one else, in: the
// Windows counterpart of mode 0600. Inherited entries are shut out so that the folder's grants
// to other users do not reach the file.
class OwnerOnly {
 public:
  DWORD build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    Handle owned_token(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return GetLastError();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return GetLastError();
    attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    return 0;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() /
         fs::path(wide("." + utf8(target.filename().wstring()) + ".tmp-" +
                       std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++)));
}

// Writes the whole text into a new file and flushes it to disk; returns 0 or the error. An
// owner-only file has its DACL from the moment it is created.
DWORD write_new_file(const fs::path& file, std::string_view text, Readers readers) {
  OwnerOnly owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (readers == Readers::owner_only) {
    if (const DWORD error = owner_only.build()) return error;
    security = owner_only.attributes();
  }
  Handle handle = open_file(file, GENERIC_WRITE, 0, CREATE_NEW, security);
  if (!handle) return GetLastError();
  if (const DWORD error = write_all(handle.get(), text)) return error;
  if (!FlushFileBuffers(handle.get())) return GetLastError();
  if (!CloseHandle(handle.release())) return GetLastError();
  return 0;
}

bool process_alive(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but another user's
  Handle owned(process);
  DWORD code = 0;
  return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

// The temporary files of writers that are gone (see platform.cpp); this process's are left alone.
void sweep_temporaries(const fs::path& target) {
  const std::string prefix = "." + utf8(target.filename().wstring()) + ".tmp-";
  std::error_code error;
  for (fs::directory_iterator entry(target.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = utf8(entry->path().filename().wstring());
    if (!name.starts_with(prefix)) continue;
    const DWORD writer =
        static_cast<DWORD>(std::strtoul(name.c_str() + prefix.size(), nullptr, 10));
    if (writer == GetCurrentProcessId() || (writer > 0 && process_alive(writer))) continue;
    DeleteFileW(entry->path().c_str());
  }
}

}  // namespace

std::string native(const fs::path& path) {
  std::wstring text = path.native();
  for (wchar_t& ch : text)
    if (ch == L'/') ch = L'\\';
  return utf8(text);
}

namespace {

// One name against another as NTFS compares them: code unit by code unit after upper-casing,
// with no regard to the language. Separators are compared in their generic form, since a root
// folder may be written with either.
bool name_less(const fs::path& a, const fs::path& b) {
  const std::wstring left = a.generic_wstring();
  const std::wstring right = b.generic_wstring();
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
}

}  // namespace

bool PathOrder::operator()(const fs::path& a, const fs::path& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), name_less);
}

namespace {

std::expected<fs::path, std::string> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  std::expected<fs::path, std::string> path =
      SUCCEEDED(result) ? std::expected<fs::path, std::string>(fs::path(folder))
                        : std::unexpected("unknown path: " + reason(static_cast<DWORD>(result)));
  CoTaskMemFree(folder);
  return path;
}

}  // namespace

std::expected<fs::path, std::string> config_home() { return known_folder(FOLDERID_RoamingAppData); }

std::expected<fs::path, std::string> data_home() { return known_folder(FOLDERID_LocalAppData); }

std::expected<void, std::string> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return std::unexpected(native(folder) + ": " +
                           (error.category() == std::system_category()
                                ? reason(static_cast<DWORD>(error.value()))
                                : error.message()));
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text,
                                              Readers readers) {
  // Refuse what a plain write would refuse: a read-only file, a folder. A file others merely
  // hold open (a sharing violation) may still be replaced.
  if (Handle existing = open_file(target, GENERIC_WRITE, kShareAll, OPEN_EXISTING); !existing) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        error != ERROR_SHARING_VIOLATION)
      return std::unexpected(failure(target, error));
  }

  // Checked here too, as Windows checks it, since a system that runs as an administrator may
  // let the write through anyway (Wine run as root).
  if (const DWORD attributes = GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return std::unexpected(failure(target, ERROR_ACCESS_DENIED));

  sweep_temporaries(target);
  const fs::path temporary = temporary_beside(target);
  DWORD error = write_new_file(temporary, text, readers);
  // Write-through returns once the rename is on disk: no folder to sync afterwards.
  if (error == 0 && !MoveFileExW(temporary.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = GetLastError();
  if (error != 0) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(failure(target, error));
  }
  return {};
}

namespace {

// Refuses anything but a regular file on disk: a pipe, a device, and a link when `links` refuses
// them. (A folder cannot be opened this way at all.)
std::expected<void, std::string> check_regular(HANDLE handle, const fs::path& file, Links links) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info))
    return std::unexpected(failure(file, GetLastError()));
  const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(handle) != FILE_TYPE_DISK || folder || (link && links == Links::refuse))
    return std::unexpected(native(file) + ": not a regular file");
  return {};
}

}  // namespace

namespace {

// Hands what is left of the open file to `on_piece`, a piece at a time.
std::expected<void, std::string> read_to_end(HANDLE handle, const fs::path& file,
                                             const std::function<void(std::string_view)>& on_piece,
                                             const std::stop_token& stop = {}) {
  constexpr DWORD kPiece = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(native(file) + ": " + std::string(kStopped));
    DWORD got = 0;
    if (!ReadFile(handle, buffer.get(), kPiece, &got, nullptr))
      return std::unexpected(failure(file, GetLastError()));
    if (got == 0) return {};
    on_piece(std::string_view(buffer.get(), got));
  }
}

}  // namespace

std::expected<void, std::string> read_pieces(const fs::path& file,
                                             const std::function<void(std::string_view)>& on_piece,
                                             Links links, const std::stop_token& stop) {
  // Sharing delete too, so that a reader never stops a writer's rename over the file.
  const DWORD flags =
      FILE_FLAG_SEQUENTIAL_SCAN | (links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle handle = open_file(file, GENERIC_READ, kShareAll, OPEN_EXISTING, nullptr, flags);
  if (!handle) return std::unexpected(failure(file, GetLastError()));
  if (auto regular = check_regular(handle.get(), file, links); !regular) return regular;
  return read_to_end(handle.get(), file, on_piece, stop);
}

std::expected<FileWriter, std::string> FileWriter::append(
    const fs::path& file, const std::function<void(std::string_view)>& on_piece) {
  Handle handle = open_file(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            OPEN_EXISTING, nullptr, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(failure(file, GetLastError()));
  if (auto regular = check_regular(handle.get(), file, Links::refuse); !regular)
    return std::unexpected(regular.error());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info))
    return std::unexpected(failure(file, GetLastError()));
  if (info.nNumberOfLinks != 1) return std::unexpected(native(file) + ": the file has other names");
  if (auto read = read_to_end(handle.get(), file, on_piece); !read)
    return std::unexpected(read.error());
  const int fd = descriptor_of(std::move(handle));
  if (fd < 0) return std::unexpected(native(file) + ": " + std::strerror(errno));
  return FileWriter(file, fd);
}

std::expected<FileWriter, std::string> FileWriter::create(const fs::path& file) {
  Handle handle = open_file(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                            nullptr, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(failure(file, GetLastError()));
  const int fd = descriptor_of(std::move(handle));
  if (fd < 0) return std::unexpected(native(file) + ": " + std::strerror(errno));
  return FileWriter(file, fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) _close(fd_);
}

std::expected<void, std::string> FileWriter::write(std::string_view bytes) {
  if (const DWORD error = write_all(handle_of(fd_), bytes))
    return std::unexpected(failure(file_, error));
  return {};
}

std::expected<void, std::string> FileWriter::close() {
  if (_close(std::exchange(fd_, -1)) != 0)
    return std::unexpected(native(file_) + ": " + std::strerror(errno));
  return {};
}

namespace {

// A file that another program holds open without delete sharing (the game still running, an
// antivirus scanning a new executable) refuses to be replaced, with one of these, for as long as
// it is held: often only a moment.
bool held_by_another(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

constexpr std::chrono::milliseconds kHeldFileWait{2000};
constexpr DWORD kHeldFilePauseMs = 50;

}  // namespace

// A folder opens only with backup semantics; the volume's serial number names its file system.
std::optional<std::uint64_t> file_system_of(const fs::path& path) {
  const Handle handle =
      open_file(path, 0, kShareAll, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || !GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  return info.dwVolumeSerialNumber;
}

// The file's own fields: the volume's serial number and the file's index on it, and its basic
// information's times, in the 100 ns steps that NTFS keeps. The file is opened only to read its
// attributes, sharing everything, so the game may hold it open meanwhile.
std::optional<FileIdentity> file_identity(const fs::path& file) {
  const Handle handle = open_file(file, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, nullptr,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) ||
      !GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &times, sizeof times))
    return std::nullopt;
  if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return std::nullopt;
  const auto joined = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  // Counted from 1970 as on Linux: from 1601, nanoseconds would not fit.
  const auto nanoseconds = [](const LARGE_INTEGER& time) {
    constexpr std::int64_t kStepsTo1970 = 116'444'736'000'000'000;
    constexpr std::int64_t kNanosecondsPerStep = 100;
    return (time.QuadPart - kStepsTo1970) * kNanosecondsPerStep;
  };
  return FileIdentity{.device = info.dwVolumeSerialNumber,
                      .number = joined(info.nFileIndexHigh, info.nFileIndexLow),
                      .size = joined(info.nFileSizeHigh, info.nFileSizeLow),
                      .modified_ns = nanoseconds(times.LastWriteTime),
                      .changed_ns = nanoseconds(times.ChangeTime)};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + kHeldFileWait;
  while (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    if (!held_by_another(error) || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(failure(to, error));
    Sleep(kHeldFilePauseMs);
  }
  return {};
}

// How often a wait for a lock that another holds looks at its stop.
constexpr DWORD kLockPollMs = 50;

std::expected<std::optional<FileLock>, std::string> FileLock::take_where_possible(
    const fs::path& lock_file, const std::stop_token& stop) {
  Handle handle = open_file(lock_file, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS);
  // A lock file someone else made read-only still serves: LockFileEx needs read access only.
  if (!handle && (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT)) {
    handle = open_file(lock_file, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (!handle && GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
  }
  if (!handle) return std::unexpected(failure(lock_file, GetLastError()));
  HANDLE raw = handle.get();
  const int fd = descriptor_of(std::move(handle));
  if (fd < 0) return std::unexpected(native(lock_file) + ": " + std::strerror(errno));
  FileLock lock(fd);
  // Locks belong to the handle, so two handles in one process exclude each other too, as two
  // flock descriptors do.
  // The holder may be another launcher that hangs: the wait tries again and again rather than
  // block, and ends when its stop is asked for.
  while (true) {
    OVERLAPPED whole{};
    if (LockFileEx(raw, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole))
      return std::optional<FileLock>(std::move(lock));
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
      return std::unexpected(failure(lock_file, GetLastError()));
    if (stop.stop_requested())
      return std::unexpected(native(lock_file) + ": " + std::string(kStopped));
    Sleep(kLockPollMs);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) _close(fd_);  // closing the handle lets the lock go
}

// Windows has no execute permission to add; the file has only to be there, and be a file.
std::expected<void, std::string> make_executable(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(reason(GetLastError()));
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected("not a regular file");
  return {};
}

namespace {

// The launcher's standard handles, made inheritable, for the child to get and nothing else.
std::vector<HANDLE> standard_handles() {
  std::vector<HANDLE> handles;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (!handle || handle == INVALID_HANDLE_VALUE) continue;
    if (std::find(handles.begin(), handles.end(), handle) != handles.end()) continue;
    if (SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      handles.push_back(handle);
  }
  return handles;
}

}  // namespace

std::expected<void, std::string> start_process(const fs::path& program,
                                               std::span<const std::string> args,
                                               const fs::path& working_dir) {
  std::wstring line = wide(windows_command_line(args));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // Only the standard handles are inherited, however many others the launcher holds
  // inheritable: the list attribute narrows inheritance to them.
  std::vector<HANDLE> inherited = standard_handles();
  std::vector<unsigned char> list_memory;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list_memory.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return std::unexpected(reason(GetLastError()));
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD error = GetLastError();
      DeleteProcThreadAttributeList(list);
      return std::unexpected(reason(error));
    }
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const std::wstring folder = working_dir.empty() ? std::wstring() : working_dir.native();
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
      nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started);
  const DWORD error = ok ? 0 : GetLastError();
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!ok) return std::unexpected(reason(error));
  // Nothing waits for the game, and the system reaps it: its handles are not needed.
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

std::expected<void, std::string> run_on_thread(std::size_t stack_bytes,
                                               const std::function<void()>& work) {
  // _beginthreadex rather than CreateThread, so that the C runtime is ready on the thread; the
  // size is a reservation, as a pthread stack size is.
  const uintptr_t thread = _beginthreadex(
      nullptr, static_cast<unsigned>(stack_bytes),
      [](void* job) -> unsigned {
        (*static_cast<const std::function<void()>*>(job))();
        return 0;
      },
      const_cast<std::function<void()>*>(&work), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return std::unexpected(std::strerror(errno));
  Handle owned(reinterpret_cast<HANDLE>(thread));
  if (WaitForSingleObject(owned.get(), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(reason(GetLastError()));
  return {};
}

}  // namespace velmora::platform
