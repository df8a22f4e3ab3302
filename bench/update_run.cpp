// One client update against a running site, as Play makes it: into DATA_DIR's client folder,
// which the first run fills and later runs only check, downloading up to N files at once (the
// update's default without --transfers), hashing every file with --check-in-full as the periodic
// full check does, whatever the record of verified files says. Prints two lines of figures for
// bench/run, the second naming that N, so that the script never keeps the default itself:
//
//   seconds=1.234 events=4502 peak_kib=12345
//   transfers=6
//
//   build/release/bench/velmora-bench-update [--transfers N] [--check-in-full] WEB_URL DATA_DIR
#include "play.hpp"
#include "setup.hpp"
#include "update.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <span>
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
  bool check_in_full = false;
  std::string web_url;
  std::filesystem::path data;
};

// The options come first, --transfers read as the launcher reads it.
std::expected<Arguments, std::string> parse(std::span<const char* const> args) {
  Arguments parsed;
  while (!args.empty() && std::string_view(args[0]).starts_with("--")) {
    const std::string_view option = args[0];
    if (option == "--check-in-full") {
      parsed.check_in_full = true;
      args = args.subspan(1);
    } else if (option == "--transfers") {
      if (args.size() < 2) return std::unexpected("--transfers takes a number");
      const auto read = velmora::read_transfers(args[1]);
      if (!read) return std::unexpected(read.error());
      parsed.transfers = *read;
      args = args.subspan(2);
    } else {
      return std::unexpected("unknown option " + std::string(option));
    }
  }
  if (args.size() != 2) return std::unexpected("WEB_URL and DATA_DIR come last");
  parsed.web_url = args[0];
  parsed.data = args[1];
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse({argv + 1, static_cast<std::size_t>(argc - 1)});
  if (!arguments) {
    std::fprintf(stderr,
                 "velmora-bench-update: %s\nusage: velmora-bench-update [--transfers N] "
                 "[--check-in-full] WEB_URL DATA_DIR\n",
                 arguments.error().c_str());
    return 2;
  }
  const velmora::Store store{arguments->data / "config", arguments->data / "local"};
  CountingEvents events;
  const auto start = std::chrono::steady_clock::now();
  const auto updated = velmora::update_site_client(
      store, events, arguments->web_url,
      {.transfers = arguments->transfers, .check_in_full = arguments->check_in_full});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!updated) {
    std::fprintf(stderr, "velmora-bench-update: %s\n", updated.error().text.c_str());
    return 1;
  }
  std::printf("seconds=%.3f events=%zu peak_kib=%ld\n", took.count(), events.count, peak_kib());
  std::printf("transfers=%zu\n",
              arguments->transfers == 0 ? velmora::kDefaultTransfers : arguments->transfers);
}
