// velmora-devsite [--port N] [--accounts FILE] [--latency MS] [--rate BYTES] [--request-log LOG]
// [--bucket DIR [--prefix P] [--page-size N]] [--client-url URL [--prefix P]]: the local accounts
// site on 127.0.0.1 until it is interrupted. N
// defaults to 5031, the local profile's site; 0 takes a free port. The first line on standard
// output names the site's URL. Without FILE the accounts live in memory. With DIR the site also
// publishes that folder as its bucket, each file under the key P + its path in DIR (P defaults to
// "game/"), listed N keys a page (default 1000); every file is hashed before the site answers.
// With MS every answer waits that many milliseconds first, as a distant site's would. With BYTES
// the objects' bodies, all answers together, go out at no more than that many bytes a second, as
// over one link; a suffix K, M or G counts thousands, millions or billions ("--rate 100M"). With
// LOG each request adds a line "METHOD PATH BYTES" to that file, BYTES its answer's body (an
// object's, the bytes that went). With URL, "/api/client" names that bucket of another server,
// under the prefix P, instead.
#include "build_config.hpp"
#include "devsite.hpp"

#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>

namespace {

constexpr int kDefaultPort = 5031;
constexpr int kUsage = 2;

struct Options {
  int port = kDefaultPort;
  std::optional<std::filesystem::path> accounts;
  std::optional<velmora::devsite::BucketOptions> bucket;
  std::optional<std::string> client_url;  // a bucket that another server holds
  std::chrono::milliseconds latency{0};
  std::uint64_t rate = 0;  // bytes a second; 0: no cap
  std::optional<std::filesystem::path> request_log;
  std::string prefix;  // of the client's keys
};

constexpr const char* kUsageLine =
    "usage: velmora-devsite [--port N] [--accounts FILE] [--latency MS] [--rate BYTES[K|M|G]]\n"
    "                       [--request-log LOG] [--bucket DIR [--prefix P] [--page-size N] |\n"
    "                       --client-url URL [--prefix P]]";

int usage(const std::string& problem) {
  std::cerr << "velmora-devsite: " << problem << '\n' << kUsageLine << '\n';
  return kUsage;
}

int help() {
  std::cout
      << kUsageLine << "\n\n"
      << "The launcher's local accounts site on 127.0.0.1:N (default 5031, 0 for a free port),\n"
         "for the demo and for tests; it prints its URL, then answers until interrupted.\n\n"
         "  --accounts FILE   keep the accounts in FILE (default: in memory)\n"
         "  --latency MS      every answer waits MS milliseconds, as a distant site's would\n"
         "  --rate BYTES      objects go out at most this fast, all together (100M: 100 MB/s)\n"
         "  --request-log LOG add a line \"METHOD PATH BYTES\" to LOG for each answer\n"
         "  --bucket DIR      publish the files below DIR as an S3-style bucket at URL/bucket,\n"
         "                    each key P (default game/) + its path, N keys a listing page\n"
         "                    (default 1000), and name it in /api/client\n"
         "  --client-url URL  name the bucket URL of another server in /api/client instead\n";
  return 0;
}

std::optional<int> port_number(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return std::nullopt;
  return port;
}

// A whole number from 1.
std::optional<std::size_t> positive(std::string_view text) {
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size() || size == 0) return std::nullopt;
  return size;
}

// A whole number from 1, times 1000, a million or a billion with the suffix K, M or G.
std::optional<std::uint64_t> byte_rate(std::string_view text) {
  constexpr std::pair<char, std::uint64_t> kSuffixes[] = {
      {'K', 1'000}, {'M', 1'000'000}, {'G', 1'000'000'000}};
  std::uint64_t unit = 1;
  for (const auto& [suffix, size] : kSuffixes) {
    if (!text.ends_with(suffix)) continue;
    unit = size;
    text.remove_suffix(1);
    break;
  }
  const auto count = positive(text);
  if (!count || *count > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return *count * unit;
}

std::expected<Options, std::string> parse(int argc, char** argv) {
  Options options;
  velmora::devsite::BucketOptions bucket;
  bool has_folder = false;
  bool has_prefix = false;
  bool has_bucket_option = false;  // --page-size, which means nothing without a folder
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::unexpected(std::string(name) + " needs a value");
    const std::string_view value = argv[i + 1];
    if (name == "--port") {
      const auto port = port_number(value);
      if (!port) return std::unexpected("--port takes a number from 0 to 65535");
      options.port = *port;
    } else if (name == "--latency") {
      const auto milliseconds = positive(value);
      if (!milliseconds) return std::unexpected("--latency takes a whole number from 1");
      options.latency = std::chrono::milliseconds(*milliseconds);
    } else if (name == "--rate") {
      const auto rate = byte_rate(value);
      if (!rate)
        return std::unexpected(
            "--rate takes a whole number from 1, with K, M or G after it or not");
      options.rate = *rate;
    } else if (name == "--request-log") {
      options.request_log = std::filesystem::path(value);
    } else if (name == "--accounts") {
      options.accounts = std::filesystem::path(value);
    } else if (name == "--bucket") {
      bucket.folder = std::filesystem::path(value);
      has_folder = true;
    } else if (name == "--client-url") {
      options.client_url = std::string(value);
    } else if (name == "--prefix") {
      bucket.prefix = value;
      has_prefix = true;
    } else if (name == "--page-size") {
      const auto size = positive(value);
      if (!size) return std::unexpected("--page-size takes a whole number from 1");
      bucket.page_size = *size;
      has_bucket_option = true;
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (has_folder && options.client_url)
    return std::unexpected("--bucket and --client-url name two buckets: give one");
  if (has_folder)
    options.bucket = bucket;
  else if (has_bucket_option)
    return std::unexpected("--page-size goes with --bucket");
  if (has_prefix && !has_folder && !options.client_url)
    return std::unexpected("--prefix goes with --bucket or --client-url");
  options.prefix = bucket.prefix;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc == 2 ? argv[1] : "";
  if (first == "--help" || first == "-h") return help();
  if (first == "--version") {
    std::cout << "velmora-devsite " << velmora::build::kVersion << '\n';
    return 0;
  }
  const auto options = parse(argc, argv);
  if (!options) return usage(options.error());

  // Blocked before any thread starts, so that every thread inherits the mask and only sigwait
  // below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream request_log;  // outlives the site, which writes to it
  velmora::devsite::DevSite site(options->accounts);
  site.set_latency(options->latency);
  site.set_rate(options->rate);
  if (options->request_log) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked just above
    request_log.open(*options->request_log, std::ios::app);
    if (!request_log) {
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked just above
      std::cerr << "velmora-devsite: cannot write " << options->request_log->string() << '\n';
      return 1;
    }
    site.log_requests(&request_log);
  }
  if (options->bucket) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked just above
    if (auto published = site.publish(*options->bucket); !published) {
      std::cerr << "velmora-devsite: " << published.error() << '\n';
      return 1;
    }
  }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked where it is read
  if (options->client_url) site.name_bucket(*options->client_url, options->prefix);
  if (auto started = site.start(options->port); !started) {
    std::cerr << "velmora-devsite: " << started.error() << '\n';
    return 1;
  }
  std::cout << site.url() << '\n' << std::flush;
  int received = 0;
  sigwait(&stop_signals, &received);
  site.stop();
  return 0;
}
