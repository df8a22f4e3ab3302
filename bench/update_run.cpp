// One client update against a running site, as Play makes it: into DATA_DIR's client folder,
// which the first run fills and later runs only check. N files are downloaded at once (the
// update's default without --transfers). Prints two lines of figures for bench/run, the second
// naming the number of files at once that the update used:
//
//   seconds=1.234 events=4502 peak_kib=12345
//   transfers=4
//
//   build/release/bench/velmora-bench-update [--transfers N] WEB_URL DATA_DIR
#include "play.hpp"
#include "update.hpp"

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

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

struct Arguments {
  std::size_t transfers = 0;  // 0: the update's default
  std::string web_url;
  std::filesystem::path data;
};

std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc == 3) return Arguments{0, argv[1], argv[2]};
  if (argc != 5 || std::string_view(argv[1]) != "--transfers") return std::nullopt;
  const auto transfers = whole_number(argv[2]);
  if (!transfers) return std::nullopt;
  return Arguments{*transfers, argv[3], argv[4]};
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: velmora-bench-update [--transfers N] WEB_URL DATA_DIR\n");
    return 2;
  }
  velmora::Store store{arguments->data / "config", arguments->data / "local"};
  store.transfers = arguments->transfers;
  CountingEvents events;
  const auto start = std::chrono::steady_clock::now();
  const auto updated = velmora::update_site_client(store, events, arguments->web_url);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!updated) {
    std::fprintf(stderr, "velmora-bench-update: %s\n", updated.error().c_str());
    return 1;
  }
  std::printf("seconds=%.3f events=%zu peak_kib=%ld\n", took.count(), events.count, peak_kib());
}
