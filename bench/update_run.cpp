// One client update against a running site, as Play makes it: into DATA_DIR's client folder,
// which the first run fills and later runs only check. Prints one line of figures for bench/run:
//
//   seconds=1.234 events=4502 peak_kib=12345
//
//   build/release/bench/velmora-bench-update WEB_URL DATA_DIR
#include "play.hpp"
#include "update.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

class CountingEvents final : public velmora::Events {
 public:
  void emit(std::string_view, const velmora::OrderedJson&) override { ++count; }
  std::size_t count = 0;
};

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmora-bench-update WEB_URL DATA_DIR\n");
    return 2;
  }
  const std::filesystem::path data = argv[2];
  const velmora::Store store{data / "config", data / "local"};
  CountingEvents events;
  const auto start = std::chrono::steady_clock::now();
  const auto updated = velmora::update_site_client(store, events, argv[1]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!updated) {
    std::fprintf(stderr, "velmora-bench-update: %s\n", updated.error().c_str());
    return 1;
  }
  std::printf("seconds=%.3f events=%zu peak_kib=%ld\n", took.count(), events.count, peak_kib());
}
