// velmora-launcher: the window. Exit status 0 when the window is closed or no window could be
// shown at all; 101 when the page could not be unpacked or set-up failed.
#include "platform.hpp"
#include "setup.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"
#include "version.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iostream>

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

// How long a closed window waits for its commands to end (a sign-in on a slow site, say).
constexpr std::chrono::seconds kTasksBound{5};

// Ends the process at once, tearing nothing down: for when set-up failed under the open window,
// or a task is still running (a download on a slow link) and must not see objects torn down under
// it.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

bool asks_for(std::span<const char* const> args, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(args.subspan(1), [names](std::string_view arg) {
    return std::ranges::find(names, arg) != names.end();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (asks_for(args, {"--help", "-h"})) {
    std::cout << "usage: velmora-launcher [--profile ID] [--transfers N]\n"
              << "       velmora-launcher --version\n\n"
              << "Opens the Velmora launcher. --profile ID selects the launch profile ID (and\n"
              << "keeps it selected); an unknown ID ends the launcher with status 101.\n"
              << "--transfers N downloads up to N files of a game update at once (1 to 32).\n";
    return 0;
  }
  if (asks_for(args, {"--version"})) {
    std::cout << "velmora-launcher " << velmora::kVersion << '\n';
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

  auto store = velmora::set_up(args);
  if (!store) {
    std::cerr << "velmora-launcher: set-up failed: " << store.error() << '\n';
    leave(kStartupFailed);
  }
  (*shell)->set_store(std::move(*store));
  (*shell)->run();
  if (!(*shell)->finish_tasks(kTasksBound)) leave(0);
  return 0;
}
