#pragma once

#include "commands.hpp"
#include "store.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include "devsite.hpp"

#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A store whose two folders lie inside this folder and do not exist yet.
  Store store() const { return {path_ / "config" / "app", path_ / "data" / "app"}; }

 private:
  std::filesystem::path path_;
};

std::string read_text_file(const std::filesystem::path& file);
void write_text_file(const std::filesystem::path& file, const std::string& text);

class RecordingEvents final : public Events {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };
  void emit(std::string_view name, const OrderedJson& payload) override;
  std::vector<Event> events() const;

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

// A label turned into a name GoogleTest accepts for a parameterised case.
std::string test_name(std::string label);

#ifdef _WIN32
// The system's own text for an error code, as the launcher's messages give it.
std::string system_reason(DWORD error);

// Runs this test program again with `args` after the program's name and VELMORA_TEST_ROLE set to
// `role`, for a test that needs another process; the child's handle, closed by the caller.
HANDLE start_self(const std::string& role, const std::vector<std::string>& args);
// The role this process was started for, or empty in the test program itself.
std::string own_role();

// The velmora-devsite that scripts/test-windows runs on the Linux side, named by
// VELMORA_TEST_SITE; empty when no site was named.
std::string test_site();
#else
// Root may write any file, so a permission check needs an ordinary user: as root the check runs
// in a child process that has given up its privileges.
template <class Check>
bool holds_for_an_ordinary_user(Check check) {
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The local accounts site on a free loopback port, for the length of a test.
class Site : public devsite::DevSite {
 public:
  Site();
};

// A loopback URL where nothing listens.
std::string closed_url();
#endif

// Dispatches one command and waits for its answer, however it runs.
Answer call(const Store& store, std::string_view command, const Json& args = Json::object());

}  // namespace velmora::testing
