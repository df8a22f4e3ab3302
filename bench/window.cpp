// The window's figures, under a display (bench/run gives it an Xvfb of its own):
//
//   velmora-bench-window startup START_NS
//     Starts as the launcher does and prints the milliseconds from START_NS (CLOCK_REALTIME, taken
//     by the caller just before starting this process) to the first frame drawn with the profile
//     list in it, with the times of its steps, and the page's first paint and the end of its
//     script's first run from the start of the page's navigation.
//   velmora-bench-window bare START_NS [--stay]
//     WebKit alone, the reference for the window's figures: a GTK window with a web view set up as
//     the launcher's, on a page of one list entry. Prints the milliseconds from START_NS to the
//     first frame drawn with the entry; with --stay it then stays open until it is killed.
//   velmora-bench-window events WEB_URL DATA_DIR ROUNDS
//     With the page shown, downloads the site's client ROUNDS times with the progress events
//     delivered to the page, and as many times with them dropped, alternately; prints each time,
//     and the processor time this process and WebKit's used meanwhile (a delivered round's until
//     the page has heard every event).
#include "play.hpp"
#include "setup.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"
#include "update.hpp"
#include "window_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using velmora::testing::pump_until;
using velmora::testing::run_script;
using velmora::testing::view_of;
using Clock = std::chrono::steady_clock;

long long realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Two animation frames after the list has an entry: the frame holding it has been drawn.
constexpr const char* kListDrawn = R"js(
  if (!document.querySelector('#profiles li')) return false;
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return true;)js";

// The page's own times, from the start of its navigation: its first paint, and the end of its
// script's first run (the DOMContentLoaded handlers are over by then).
constexpr const char* kPageTimes = R"js(
  const [navigation] = performance.getEntriesByType('navigation');
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  return { painted: paint ? paint.startTime : -1, script: navigation.domContentLoadedEventEnd };)js";

bool wait_for_profile_list(WebKitWebView* view) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const auto drawn = run_script(view, kListDrawn);
    if (drawn && *drawn == true) return true;
    g_main_context_iteration(nullptr, FALSE);
  }
  return false;
}

double ms_since(long long start_ns) { return static_cast<double>(realtime_ns() - start_ns) / 1e6; }

// The window on the built-in page, as the launcher opens it.
std::expected<std::unique_ptr<velmora::shell::Shell>, std::string> open_window() {
  const auto& page = velmora::testing::embedded_page();
  if (!page) return std::unexpected(page.error());
  return velmora::shell::Shell::open(*page);
}

int startup(long long start_ns) {
  const double entered = ms_since(start_ns);
  auto shell = open_window();
  if (!shell) return std::fprintf(stderr, "%s\n", shell.error().c_str()), 1;
  const double opened = ms_since(start_ns);
  auto store = velmora::set_up({});
  if (!store) return std::fprintf(stderr, "%s\n", store.error().c_str()), 1;
  (*shell)->set_store(std::move(*store));
  while (webkit_web_view_is_loading(view_of(**shell))) g_main_context_iteration(nullptr, TRUE);
  const double loaded = ms_since(start_ns);
  if (!wait_for_profile_list(view_of(**shell))) return std::fprintf(stderr, "no list\n"), 1;
  const double drawn = ms_since(start_ns);
  const auto page = run_script(view_of(**shell), kPageTimes);
  if (!page) return std::fprintf(stderr, "%s\n", page.error().c_str()), 1;
  std::printf(
      "startup_ms=%.1f main_ms=%.1f window_ms=%.1f loaded_ms=%.1f page_painted_ms=%.1f "
      "page_script_ms=%.1f\n",
      drawn, entered, opened, loaded, (*page)["painted"].get<double>(),
      (*page)["script"].get<double>());
  std::fflush(stdout);
  std::_Exit(0);
}

// What the launcher's window does for itself that changes WebKit's cost (GTK's GL left off, the
// sandbox, the cache model, no GPU compositing), and nothing else.
constexpr const char* kBarePage =
    "<!doctype html><title>Velmora</title><ul id=\"profiles\"><li>Default</li></ul>";
constexpr int kBareWidth = 980;
constexpr int kBareHeight = 640;

int bare(long long start_ns, bool stay) {
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return std::fprintf(stderr, "no display\n"), 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmora");
  gtk_window_set_default_size(GTK_WINDOW(window), kBareWidth, kBareHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kBarePage, "about:blank");
  gtk_widget_show_all(window);
  if (!wait_for_profile_list(view)) return std::fprintf(stderr, "no list\n"), 1;
  std::printf("bare_ms=%.1f\n", ms_since(start_ns));
  std::fflush(stdout);
  if (stay) gtk_main();
  std::_Exit(0);
}

class CountingEvents final : public velmora::Events {
 public:
  explicit CountingEvents(velmora::Events* forward) : forward_(forward) {}
  void emit(std::string_view name, const velmora::OrderedJson& payload) override {
    ++count;
    if (forward_) forward_->emit(name, payload);
  }
  std::atomic<std::size_t> count = 0;

 private:
  velmora::Events* forward_;
};

// The processor time used so far by a process, all its threads, in seconds; 0 once it is gone.
double cpu_seconds_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold spaces; the 14th and 15th fields are the user and system
  // times, in clock ticks.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same for this process and every process under it: WebKit's, which draw the page.
double tree_cpu_seconds(const std::string& pid = std::to_string(getpid())) {
  double total = cpu_seconds_of(pid);
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", gone)) {
    std::ifstream children(task.path() / "children");
    std::string child;
    while (children >> child) total += tree_cpu_seconds(child);
  }
  return total;
}

// Runs `work`; the processor time that this process and WebKit's used meanwhile.
template <class Work>
double cpu_during(Work work) {
  const double before = tree_cpu_seconds();
  work();
  return tree_cpu_seconds() - before;
}

// One full download into an emptied client folder, the window's loop turning meanwhile.
double timed_download(const velmora::Store& store, const std::string& web_url,
                      CountingEvents& events) {
  std::filesystem::remove_all(store.local_dir);
  // The last round's gigabyte still being written back would slow this one down.
  ::sync();
  std::atomic<bool> done = false;
  bool ok = false;
  const auto start = Clock::now();
  std::jthread worker([&] {
    ok = velmora::update_site_client(store, events, web_url).has_value();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  const std::chrono::duration<double> took = Clock::now() - start;
  return ok ? took.count() : -1;
}

int events(const std::string& web_url, const std::filesystem::path& data, int rounds) {
  auto shell = open_window();
  if (!shell) return std::fprintf(stderr, "%s\n", shell.error().c_str()), 1;
  const velmora::Store store{data / "config", data / "local"};
  (*shell)->set_store(store);
  WebKitWebView* view = view_of(**shell);
  if (!wait_for_profile_list(view)) return std::fprintf(stderr, "no list\n"), 1;
  if (!run_script(view,
                  "window.heard = 0; window.__velmora.listen('update', () => { "
                  "window.heard += 1; }); return true;"))
    return 1;

  const auto heard = [&] {
    const auto count = run_script(view, "const n = window.heard; window.heard = 0; return n;");
    return count ? count->get<std::size_t>() : 0;
  };
  for (int round = 1; round <= rounds; ++round) {
    CountingEvents dropped(nullptr);
    double dropped_seconds = 0;
    double dropped_cpu = 0;
    const auto drop = [&] {
      dropped_cpu = cpu_during([&] { dropped_seconds = timed_download(store, web_url, dropped); });
    };
    // Every other round drops first, so that neither way always meets the other's leftovers.
    if (round % 2 == 0) drop();
    CountingEvents delivered((*shell)->events().get());
    double window_seconds = 0;
    std::size_t page_heard = 0;
    std::chrono::duration<double> lag{};
    const double window_cpu = cpu_during([&] {
      window_seconds = timed_download(store, web_url, delivered);
      // The page must have every event once the download is over, or soon after.
      const auto caught_up = Clock::now();
      pump_until([&] { return (page_heard += heard()) >= delivered.count; });
      lag = Clock::now() - caught_up;
    });
    if (round % 2 == 1) drop();
    std::printf(
        "round=%d window_seconds=%.3f events=%zu page_heard=%zu lag_seconds=%.3f "
        "dropped_seconds=%.3f window_cpu_seconds=%.2f dropped_cpu_seconds=%.2f\n",
        round, window_seconds, delivered.count.load(), page_heard, lag.count(), dropped_seconds,
        window_cpu, dropped_cpu);
    std::fflush(stdout);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc == 3) return startup(std::atoll(argv[2]));
  if (mode == "bare" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--stay")))
    return bare(std::atoll(argv[2]), argc == 4);
  if (mode == "events" && argc == 5) return events(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: velmora-bench-window startup START_NS\n"
               "       velmora-bench-window bare START_NS [--stay]\n"
               "       velmora-bench-window events WEB_URL DATA_DIR ROUNDS\n");
  return 2;
}
