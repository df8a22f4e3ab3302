// The client update against the local bucket: one full download of FOLDER into an empty client
// folder, then ROUNDS checks that find every file current (list, hash every file, clean up).
//
//   build/release/bench/velmora-bench-update FOLDER [ROUNDS]
//   bench/update.sh compares the check with sha256sum over the same files.
#include "devsite.hpp"
#include "update.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

class CountingEvents final : public velmora::Events {
 public:
  void emit(std::string_view, const velmora::OrderedJson&) override { ++count; }
  std::size_t count = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool timed_update(const char* label, const velmora::Store& store, const std::string& web_url) {
  CountingEvents events;
  const auto start = Clock::now();
  const auto updated = velmora::update_client(store, events, web_url);
  const double seconds = seconds_since(start);
  if (!updated) {
    std::fprintf(stderr, "%s failed: %s\n", label, updated.error().c_str());
    return false;
  }
  std::printf("%s: %.3f s, %zu events\n", label, seconds, events.count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora-bench-update FOLDER [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  velmora::devsite::DevSite site;
  const auto start = Clock::now();
  if (auto started = site.start(); !started)
    return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
  if (auto published = site.publish({.folder = argv[1], .prefix = "game/", .page_size = 1000});
      !published)
    return std::fprintf(stderr, "%s\n", published.error().c_str()), 1;
  std::printf("bucket published (hashed by the site): %.3f s\n", seconds_since(start));

  const auto root = std::filesystem::temp_directory_path() / "velmora-bench-update";
  std::filesystem::remove_all(root);
  const velmora::Store store{root / "config", root / "local"};
  bool ok = timed_update("full download", store, site.url());
  for (int round = 1; ok && round <= rounds; ++round)
    ok = timed_update(("no-change check " + std::to_string(round)).c_str(), store, site.url());
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
