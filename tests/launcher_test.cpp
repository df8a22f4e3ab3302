// The launcher program as a player starts it: start-up options and exit statuses.
#include "build_config.hpp"
#include "test_support.hpp"
#include "x11_close.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::close_window;
using testing::read_text_file;
using testing::TempDir;

// Owns one child process: the constructor starts it, exit_status reaps it when it ends by itself,
// and the destructor kills and reaps it otherwise, so no launcher outlives its test.
class Launcher {
 public:
  // Starts the launcher with HOME in `dir`; `display` false takes the display away.
  Launcher(const TempDir& dir, std::vector<std::string> args, bool display = true)
      : err_(dir.path() / "stderr.txt") {
    // The environment is built from nothing, so variables of the test run cannot lead the child to
    // another home. Leak checking is off because a leak report would add to standard error and
    // change the exit status.
    std::vector<std::string> env = {"HOME=" + dir.path().string(),
                                    "WEBKIT_A11Y_BUS_ADDRESS=", "ASAN_OPTIONS=detect_leaks=0"};
    // A null name stands for the display that is taken away. Variables unset in the test run are
    // skipped too, since a std::string cannot be made from a null pointer.
    for (const char* name : {"PATH", "XAUTHORITY", display ? "DISPLAY" : nullptr})
      if (const char* value = name ? std::getenv(name) : nullptr)
        env.push_back(std::string(name) + "=" + value);
    args.insert(args.begin(), VELMORA_LAUNCHER);
    std::vector<char*> argv;
    // The pointers are taken only once the vector has its final size. A later insertion could move
    // the strings and leave argv pointing at freed memory.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An ASSERT macro returns from the function, which does not compile in a constructor, hence
    // EXPECT.
    EXPECT_EQ(posix_spawn(&pid_, VELMORA_LAUNCHER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Once the child has been reaped its pid may belong to another process, so it must not be
  // signalled any more.
  ~Launcher() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or nothing while it is still running after `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop can watch the
    // deadline instead of blocking.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    // Death by a signal gives -1, which cannot be mistaken for an exit status, as those run from 0
    // to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The X window of the launcher once it is on the screen, which is after set-up. xdotool fails
  // at once when a window vanishes while it searches (another test's launcher closing), so it is
  // asked again.
  std::optional<unsigned long> shown_window(std::chrono::milliseconds limit = 20s) {
    // A process can have more than one visible window; head keeps the first, so fscanf has a
    // single number to read.
    const std::string search =
        "xdotool search --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null | head -n 1";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (FILE* out = ::popen(search.c_str(), "r")) {
        unsigned long window = 0;
        // No window yet means empty output, for which fscanf returns EOF and not 1, and the search
        // is repeated after 100 ms.
        const bool found = std::fscanf(out, "%lu", &window) == 1;
        ::pclose(out);
        if (found) return window;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  bool window_shown() { return shown_window().has_value(); }

  std::string standard_error() const { return read_text_file(err_); }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// These folders must match the ones the launcher derives from HOME, or the tests would look at
// files it never touches.
Store store_in(const TempDir& dir) {
  return {dir.path() / ".config/com.harrowglint.velmora.launcher",
          dir.path() / ".local/share/com.harrowglint.velmora.launcher"};
}

std::filesystem::path settings_file(const TempDir& dir) {
  return store_in(dir).data_dir / "launcher.json";
}

TEST(Launcher, ProfileOptionSelectsPersistently) {
  TempDir dir;
  {
    // Of two --profile options the first counts: nosuch is not reported, and local is what gets
    // stored. Leaving the block kills the launcher with SIGKILL, so the choice must already be on
    // disk when the window appears, not saved at exit.
    Launcher launcher(dir, {"--profile", "local", "--profile", "nosuch"});
    ASSERT_TRUE(launcher.window_shown()) << launcher.standard_error();
  }
  EXPECT_EQ(load_settings(store_in(dir)).selected, "local");
}

// An argument that the launcher does not take ends it before any window or file, with or without
// a display, naming what it refused and how it is called.
TEST(Launcher, ABadCallEndsWithStatus2AndChangesNothing) {
  for (const bool display : {true, false}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--profile"},
                                                 {"--profile=local"},
                                                 {"local", "--profile"},
                                                 {"--transfers", "0"},
                                                 {"--frobnicate"}}) {
      TempDir dir;
      // Text that is no valid settings file makes a rewrite visible, as defaults or a selection
      // saved over it would replace it.
      testing::write_text_file(settings_file(dir), "not json");
      Launcher launcher(dir, args, display);
      EXPECT_EQ(launcher.exit_status(), 2) << args[0];
      const std::string err = launcher.standard_error();
      EXPECT_TRUE(err.starts_with("velmora-launcher: ")) << err;
      EXPECT_NE(err.find("\nusage: velmora-launcher [--profile ID]"), std::string::npos) << err;
      EXPECT_EQ(read_text_file(settings_file(dir)), "not json");
    }
  }
}

TEST(Launcher, SaysItsVersionWithoutAWindow) {
  const std::string command = std::string(VELMORA_LAUNCHER) + " --version";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = "";
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  // pclose returns a wait status, which is 0 only for a normal exit with status 0. It also reaps
  // the child, so it is called whether or not a line was read.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_TRUE(read);
  EXPECT_EQ(std::string(line), std::string("velmora-launcher ") + build::kVersion + "\n");
}

TEST(Launcher, NoOptionSelectsNothingAndLeavesTheFileAlone) {
  TempDir dir;
  testing::write_text_file(settings_file(dir), "not json");
  Launcher launcher(dir, {});
  ASSERT_TRUE(launcher.window_shown()) << launcher.standard_error();
  EXPECT_EQ(read_text_file(settings_file(dir)), "not json");
}

TEST(Launcher, AnUnknownProfileEndsWithStatus101AndChangesNothing) {
  TempDir dir;
  Settings settings = default_settings();
  settings.selected = "local";
  ASSERT_TRUE(write_settings(store_in(dir), settings));
  const std::string before = read_text_file(settings_file(dir));

  // Local differs from the stored local only in case, so this also shows that ids are compared
  // exactly.
  Launcher launcher(dir, {"--profile", "Local"});
  EXPECT_EQ(launcher.exit_status(), 101);
  const std::string err = launcher.standard_error();
  EXPECT_NE(err.find("no profile Local\n"), std::string::npos) << err;
  EXPECT_EQ(read_text_file(settings_file(dir)), before);
}

TEST(Launcher, ClosingTheWindowExitsWithStatusZero) {
  TempDir dir;
  Launcher launcher(dir, {});
  const auto window = launcher.shown_window();
  ASSERT_TRUE(window) << launcher.standard_error();
  ASSERT_TRUE(close_window(*window));
  // The launcher must end by itself here, since a crash on closing would come back as -1.
  EXPECT_EQ(launcher.exit_status(), 0) << launcher.standard_error();
}

TEST(Launcher, WithoutADisplayItStopsWithStatusZero) {
  TempDir dir;
  Launcher launcher(dir, {}, /*display=*/false);
  EXPECT_EQ(launcher.exit_status(), 0);
  EXPECT_TRUE(launcher.standard_error().starts_with("the launcher stopped: "))
      << launcher.standard_error();
}

}  // namespace
}  // namespace velmora
