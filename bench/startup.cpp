// Start-up time of the window: from nothing to the page loaded, in one process, several times.
// The first round includes starting WebKit's helper processes; later rounds show a warm start.
//
//   xvfb-run -a build/release/bench/velmora-bench-startup [ROUNDS]
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  for (int round = 1; round <= rounds; ++round) {
    const auto start = Clock::now();
    auto page = velmora::shell::Page::unpack(velmora::shell::kEmbeddedPage);
    if (!page) return 1;
    const double unpacked = milliseconds_since(start);
    auto shell = velmora::shell::Shell::open(*page);
    if (!shell) {
      std::fprintf(stderr, "%s\n", shell.error().c_str());
      return 1;
    }
    const double opened = milliseconds_since(start);
    while (webkit_web_view_is_loading((*shell)->view())) g_main_context_iteration(nullptr, TRUE);
    std::printf("round %d: page unpacked %.2f ms, window open %.1f ms, page loaded %.1f ms\n",
                round, unpacked, opened, milliseconds_since(start));
  }
}
