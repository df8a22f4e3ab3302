// One client update against a running site, as Play makes it: into DATA_DIR's client folder,
// which the first run fills and later runs only check, downloading up to N files at once (the
// update's default without --transfers), hashing every file with --check-in-full as the periodic
// full check does, whatever the record of verified files says; with --cap, all downloads together
// at most BYTES_PER_SECOND, through the launcher's speed cap. Prints two lines of figures for
// bench/run, the second naming that N, so that the script never keeps the default itself, and a
// third with the bytes received and, where its events span 3 s or more, the lowest and highest
// rate of any 3 s between its progress events (bytes a second), which show how evenly a cap holds:
//
//   seconds=1.234 events=4502 peak_kib=12345
//   transfers=6
//   received=33554432 window_low=3912345 window_high=4087654
//
//   build/release/bench/velmora-bench-update [--transfers N] [--cap BYTES_PER_SECOND]
//                                            [--check-in-full] WEB_URL DATA_DIR
#include "play.hpp"
#include "setup.hpp"
#include "update.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Counts the events and keeps, for each "update" event, when it came and the bytes received by
// then: the rate over time, as the page's speed sees it.
class CountingEvents final : public velmora::Events {
 public:
  void emit(std::string_view name, const velmora::OrderedJson& payload) override {
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    ++count;
    if (name == "update" && payload.contains("received"))
      received.emplace_back(now, payload["received"].get<std::uint64_t>());
  }
  std::size_t count = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> received;

 private:
  std::mutex mutex_;
};

struct Windows {
  double low = 0;
  double high = 0;
};

// The lowest and highest rate from each event to the first one at least `span` after it; none
// where no two events are that far apart.
std::optional<Windows> window_rates(
    const std::vector<std::pair<Clock::time_point, std::uint64_t>>& samples,
    std::chrono::duration<double> span) {
  std::optional<Windows> found;
  std::size_t end = 0;
  for (std::size_t begin = 0; begin < samples.size(); ++begin) {
    end = std::max(end, begin);
    while (end < samples.size() && samples[end].first - samples[begin].first < span) ++end;
    if (end == samples.size()) break;
    const std::chrono::duration<double> took = samples[end].first - samples[begin].first;
    const double rate =
        static_cast<double>(samples[end].second - samples[begin].second) / took.count();
    if (!found) found = Windows{rate, rate};
    found->low = std::min(found->low, rate);
    found->high = std::max(found->high, rate);
  }
  return found;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Arguments {
  std::size_t transfers = 0;  // 0: the update's default
  std::uint64_t cap = 0;      // bytes a second; 0: none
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
    } else if (option == "--cap") {
      const std::string_view value = args.size() < 2 ? "" : args[1];
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), parsed.cap);
      if (value.empty() || error != std::errc{} || end != value.data() + value.size() ||
          parsed.cap == 0)
        return std::unexpected("--cap takes a number of bytes a second, more than 0");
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
                 "[--cap BYTES_PER_SECOND] [--check-in-full] WEB_URL DATA_DIR\n",
                 arguments.error().c_str());
    return 2;
  }
  const velmora::Store store{arguments->data / "config", arguments->data / "local"};
  CountingEvents events;
  velmora::http::SpeedCap cap;
  cap.set(arguments->cap);
  const auto start = Clock::now();
  const auto updated = velmora::update_site_client(store, events, arguments->web_url,
                                                   {.transfers = arguments->transfers,
                                                    .cap = arguments->cap == 0 ? nullptr : &cap,
                                                    .check_in_full = arguments->check_in_full});
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!updated) {
    std::fprintf(stderr, "velmora-bench-update: %s\n", updated.error().text.c_str());
    return 1;
  }
  std::printf("seconds=%.3f events=%zu peak_kib=%ld\n", took.count(), events.count, peak_kib());
  std::printf("transfers=%zu\n",
              arguments->transfers == 0 ? velmora::kDefaultTransfers : arguments->transfers);
  const std::uint64_t received = events.received.empty() ? 0 : events.received.back().second;
  if (const auto windows = window_rates(events.received, std::chrono::seconds(3)))
    std::printf("received=%llu window_low=%.0f window_high=%.0f\n",
                static_cast<unsigned long long>(received), windows->low, windows->high);
  else
    std::printf("received=%llu\n", static_cast<unsigned long long>(received));
}
