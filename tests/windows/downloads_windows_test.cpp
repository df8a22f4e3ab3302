// The download settings under WinHTTP, against the velmora-devsite that scripts/test-windows runs:
// the one speed cap of the process, and a proxy of the player's own (the script's tinyproxy on the
// Linux side, whose log it names).
#include "play.hpp"
#include "test_support.hpp"
#include "update.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace velmora {
namespace {

using testing::Arrivals;
using testing::environment;
using testing::read_text_file;
using testing::TempDir;

// The test site's files, about 1 MiB, come at 200 kB/s over five seconds.
TEST(WindowsDownloads, TheSpeedCapHoldsForWinHttpsTransfers) {
  const std::string site = testing::test_site();
  ASSERT_FALSE(site.empty()) << "VELMORA_TEST_SITE names no site (run scripts/test-windows)";
  constexpr std::uint64_t kCap = 200'000;
  TempDir dir;
  http::SpeedCap cap;
  cap.set(kCap);
  Arrivals arrivals;
  const auto updated = update_site_client(dir.store(), arrivals, site, {.cap = &cap});
  ASSERT_TRUE(updated) << updated.error().text;
  // No window goes over the cap: that is its promise. On a busy machine Wine's threads once held
  // one window to 179,976 B/s, under a floor of 180,000, so the floor is held on the windows'
  // mean here; the Linux tests hold it on every window of the same bucket.
  const auto rates = arrivals.rates();
  ASSERT_FALSE(rates.empty()) << "the download ended before a window could be taken";
  for (const double rate : rates) EXPECT_LE(rate, 1.1 * kCap);
  EXPECT_GE(std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size()),
            0.9 * kCap);
}

// The site by its name: Wine's WinHTTP asks a named proxy for a site given by its address as
// though it were the site itself (an origin-form request line), which the proxy refuses.
TEST(WindowsDownloads, ANamedProxyTakesTheRequest) {
  const std::string site = testing::test_site();
  const std::string proxy = environment("VELMORA_TEST_PROXY");
  const std::string log = environment("VELMORA_TEST_PROXY_LOG");
  ASSERT_FALSE(site.empty() || proxy.empty() || log.empty())
      << "no site or proxy named (run scripts/test-windows)";
  std::string named_site = site;
  named_site.replace(named_site.find("127.0.0.1"), 9, "localhost");
  http::use_proxy({http::Proxy::Kind::url, proxy});
  const auto source = web::client_source(named_site);
  http::use_proxy({});
  const std::string forwarded = read_text_file(log);
  ASSERT_TRUE(source) << source.error().text << "\n" << forwarded;
  EXPECT_NE(forwarded.find("GET " + named_site + "/api/client"), std::string::npos) << forwarded;
}

// Through a proxy that WinHTTP cannot speak to, a request fails with why, rather than going
// straight to the site.
TEST(WindowsDownloads, AProxyWinHttpCannotSpeakToIsRefused) {
  const std::string site = testing::test_site();
  ASSERT_FALSE(site.empty()) << "VELMORA_TEST_SITE names no site (run scripts/test-windows)";
  http::use_proxy({http::Proxy::Kind::url, "socks5h://127.0.0.1:1080"});
  TempDir dir;
  testing::RecordingEvents events;
  const auto updated = update_site_client(dir.store(), events, site);
  http::use_proxy({});
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().text.find("speaks to an http:// proxy only"), std::string::npos)
      << updated.error().text;
}

}  // namespace
}  // namespace velmora
