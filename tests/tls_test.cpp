// An https accounts site must not be led to http: neither a redirect nor the bucket it names may
// carry the game, or its digests, in the clear. The site here speaks TLS on a throwaway
// certificate that only these requests trust.
#include "http.hpp"
#include "play.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;

// An https site on 127.0.0.1 with a certificate made for this test alone.
class TlsSite {
 public:
  explicit TlsSite(const fs::path& folder)
      : key_(folder / "key.pem"), certificate_(folder / "certificate.pem") {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        key_.string() + "' -out '" + certificate_.string() + "' 2>/dev/null";
    made_ = std::system(make.c_str()) == 0;
    if (!made_) return;
    server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
    port_ = server_->bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] {
      server_->listen_after_bind();
      listener_done_ = true;
    });
    while (!server_->is_running() && !listener_done_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsSite() {
    if (!server_) return;
    server_->stop();
    listener_.join();
  }
  TlsSite(const TlsSite&) = delete;
  TlsSite& operator=(const TlsSite&) = delete;

  bool made() const { return made_ && server_ && server_->is_valid() && port_ > 0; }
  httplib::SSLServer& server() { return *server_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Requests that trust this site's certificate, and answer within a test's patience.
  http::Limits limits() const {
    return {.connect = std::chrono::seconds(5),
            .stall = std::chrono::seconds(5),
            .ca_file = certificate_.string()};
  }

 private:
  fs::path key_;
  fs::path certificate_;
  bool made_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::atomic<bool> listener_done_ = false;
  std::thread listener_;
};

http::Request get(const std::string& url, http::Redirects redirects) {
  http::Request request;
  request.url = url;
  request.redirects = redirects;
  return request;
}

TEST(Tls, AnHttpsSiteIsNeverFollowedToHttp) {
  TempDir dir;
  // Made first so that it goes last: the TLS site's handlers read it until that site stops.
  Site plain;
  TlsSite tls(dir.path());
  ASSERT_TRUE(tls.made()) << "openssl could not make a certificate";
  tls.server().Get("/there", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/api/client");
  });
  tls.server().Get("/api/client", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"url":")" + plain.bucket_url() + R"(","game":"game/"})",
                    "application/json");
  });

  // The site itself answers over TLS: the certificate is trusted.
  auto direct =
      http::send(get(tls.url() + "/api/client", http::Redirects::same_origin), tls.limits());
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 200);

  for (const auto redirects : {http::Redirects::same_origin, http::Redirects::any_origin}) {
    EXPECT_EQ(http::send(get(tls.url() + "/there", redirects), tls.limits()),
              std::unexpected("a redirect from https to http was refused"));
  }
  EXPECT_EQ(http::get_stream(
                tls.url() + "/there", {}, {}, [](std::string_view) { return true; }, tls.limits()),
            std::unexpected("a redirect from https to http was refused"));

  // The bucket the https site names is http: nothing is asked of it, nothing is made locally.
  TempDir local;
  RecordingEvents events;
  EXPECT_EQ(testing::as_text(
                update_site_client(local.store(), events, tls.url(), {.limits = tls.limits()})),
            std::unexpected(plain.bucket_url() +
                            ": the bucket of an https accounts site must be https too."));
  EXPECT_TRUE(plain.received().empty());
  EXPECT_FALSE(fs::exists(local.store().local_dir));
}

}  // namespace
}  // namespace velmora
