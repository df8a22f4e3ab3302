// velmora-launcher: the window. Exit status 0 when the window is closed or no window could be
// shown at all; 101 when the page could not be unpacked or set-up failed; 2 for arguments it
// does not take.
#include "build_config.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>

namespace {

constexpr int kStartupFailed = 101;
constexpr std::size_t kStartupStack = std::size_t{8} << 20;

// Unpacking the page is the only heavy start-up work; it runs on a thread with a known stack.
std::expected<velmora::shell::Page, std::string> unpack_page() {
  std::expected<velmora::shell::Page, std::string> page = std::unexpected("not built");
  auto ran = velmora::platform::run_on_thread(
      kStartupStack, [&] { page = velmora::shell::Page::unpack(velmora::shell::kEmbeddedPage); });
  if (!ran) return std::unexpected("no start-up thread: " + ran.error());
  return page;
}

// How long a closed window waits for its commands to end once it has stopped its updates (a
// sign-in on a slow site, say).
constexpr std::chrono::seconds kTasksBound{5};

// Ends the process at once, tearing nothing down: for when set-up failed under the open window,
// or a task is still running (a download on a slow link) and must not see objects torn down under
// it.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

constexpr int kBadCall = 2;

int help() {
  std::cout << velmora::kLaunchUsage << "\n\n"
            << "Opens the Velmora launcher. --profile ID selects the launch profile ID (and\n"
            << "keeps it selected); an unknown ID ends the launcher with status 101.\n"
            << "--transfers N downloads up to N files of a game update at once (1 to "
            << velmora::kMostTransfers << ").\n"
            << "Any other argument ends it with status 2.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  const auto options = velmora::read_launch_options(args);
  if (!options) {
    std::cerr << "velmora-launcher: " << options.error() << '\n' << velmora::kLaunchUsage << '\n';
    return kBadCall;
  }
  if (options->help) return help();
  if (options->version) {
    std::cout << "velmora-launcher " << velmora::build::kVersion << '\n';
    return 0;
  }
  const auto page = unpack_page();
  if (!page) {
    std::cerr << "velmora-launcher: the start-up context failed to build: " << page.error() << '\n';
    return kStartupFailed;
  }

  auto shell = velmora::shell::Shell::open(*page);
  if (!shell) {
    std::cerr << "the launcher stopped: " << shell.error() << '\n';
    return 0;
  }

  auto store = velmora::set_up(*options);
  if (!store) {
    std::cerr << "velmora-launcher: set-up failed: " << store.error() << '\n';
    leave(kStartupFailed);
  }
  (*shell)->set_store(std::move(*store), options->transfers.value_or(0));
  (*shell)->run();
  if (!(*shell)->finish_tasks(kTasksBound)) leave(0);
  return 0;
}
