#pragma once

#include "commands.hpp"
#include "error.hpp"
#include "store.hpp"
#include "update.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include "devsite.hpp"
#endif

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {
// Progress steps as GoogleTest prints them in a failure.
void PrintTo(const Progress& progress, std::ostream* out);
}  // namespace velmora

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
// The size of the file, 0 while there is none.
std::uintmax_t file_size_or_zero(const std::filesystem::path& file);
void write_text_file(const std::filesystem::path& file, const std::string& text);

// `size` bytes that look random, the same for the same seed: contents that no block repeats.
std::string random_bytes(std::size_t size, unsigned seed);

// Where a store keeps its sessions, for the tests that write or read the file itself.
inline std::filesystem::path sessions_file(const Store& store) {
  return store.data_dir / "sessions.json";
}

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

// The "update" events' payloads, in order.
std::vector<Progress> progress_of(const RecordingEvents& events);

// Within one update `done` only grows, and each download begins where the last one ended.
void expect_steady_progress(const std::vector<Progress>& steps);

// A part file reopened after its bytes: they are handed over first, and writes go after them.
void expect_append_goes_on_after_the_bytes(const std::filesystem::path& folder);

// The bytes that came in by each step of the updates that report here, all together (the steps of
// each profile counted apart), and when: for the rate of downloads under a speed cap.
class Arrivals final : public Events {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{3};

  void emit(std::string_view name, const OrderedJson& payload) override;
  // The bytes a second of each window of kWindow or a little more from a step on, within [from,
  // until]; by default from a second after the first step, when the transfers have begun, to the
  // last step.
  std::vector<double> rates(Clock::time_point from = {}, Clock::time_point until = {}) const;

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t bytes;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> last_of_;
  std::uint64_t total_ = 0;
  std::vector<Sample> samples_;
};

// Every rate within 10 % of `cap`, and at least one.
void expect_near_cap(const std::vector<double>& rates, double cap);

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

// The variable's value in this process's environment, empty when it is not set.
std::string environment(const char* name);

// The velmora-devsite that scripts/test-windows runs on the Linux side, named by
// VELMORA_TEST_SITE; empty when no site was named.
std::string test_site();
#else
// Runs `work` in a forked child once `prepare` has set the child up, and gives what `work`
// reported; none when `prepare` failed (what it needs is not available here).
std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                    const std::function<std::string()>& work);

// Root may write any file, so a check of permissions needs an ordinary user: `work` runs in a
// child process, as nobody when the test runs as root, and gives back what it reported.
std::string as_an_ordinary_user(const std::function<std::string()>& work);
// Hands the files below `top` to the user that as_an_ordinary_user runs as.
void give_to_the_ordinary_user(const std::filesystem::path& top);
// Lets the ordinary user reach what lies below the test's folder.
void open_the_way(const TempDir& dir);

// The local accounts site on a free loopback port, for the length of a test.
class Site : public devsite::DevSite {
 public:
  Site();
};

// The paths of the requests for the client's files under `prefix` of the site's bucket, from the
// `since`th request on; a request for the release manifest is none of them.
std::vector<std::string> client_files_asked(const Site& site, std::size_t since = 0,
                                            std::string_view prefix = "/bucket/game/");

// The publisher's check of the site's bucket under "game/", with `options` (shell words) before
// the bucket: its exit status and what it printed.
std::pair<int, std::string> check_bucket(const Site& site, const TempDir& dir,
                                         const std::string& options = "");

// A loopback URL where nothing listens.
std::string closed_url();
#endif

// What the player reads of an outcome: nothing on success, else the failure's text.
inline std::expected<void, std::string> as_text(const Outcome<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().text);
  return {};
}

// Dispatches one command and waits for its answer, however it runs.
Answer call(const Store& store, std::string_view command, const Json& args = Json::object());

// Every file below a client folder, by its path below the folder (with "/" between names): a
// regular file with its content, a link as "link to" where it points. Folders show only through
// the files in them; a folder that is not there holds nothing.
std::map<std::string, std::string> client_files(const std::filesystem::path& folder);

// One of several writers that meet on sessions.json, numbered `writer`: it signs sites of its own
// in one after the other and every second one out again. Whether every write succeeded.
bool sign_in_and_out_by_turns(const Store& store, int writer);
// What the writers numbered below `writers` leave stored between them.
Sessions sessions_left_by(int writers);

}  // namespace velmora::testing
