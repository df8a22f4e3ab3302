// The player's download settings: downloads.json and its two commands, and the one speed cap that
// every download of the process shares, measured on the bytes that reach the update from a fast
// local site.
#include "commands.hpp"
#include "play.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Arrivals;
using testing::call;
using testing::expect_near_cap;
using testing::read_text_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

fs::path downloads_file(const Store& store) { return store.data_dir / "downloads.json"; }

// A saved proxy takes every request of the process from then on: the tests that save one give the
// process its default back, for the tests after them.
class Downloads : public ::testing::Test {
 protected:
  void TearDown() override { http::use_proxy({}); }
};
using Proxy = Downloads;

TEST_F(Downloads, AFileThatCannotBeUsedReadsAsTheDefaults) {
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"a field missing", R"({"speed_cap":0,"transfers":8})"},
      {"a field of another type", R"({"speed_cap":"2","transfers":8,"proxy":""})"},
      {"a name twice", R"({"speed_cap":0,"speed_cap":0,"transfers":8,"proxy":""})"},
      {"a cap below the least", R"({"speed_cap":99999,"transfers":8,"proxy":""})"},
      {"no files at once", R"({"speed_cap":0,"transfers":0,"proxy":""})"},
      {"too many files at once", R"({"speed_cap":0,"transfers":33,"proxy":""})"},
      {"a proxy of another scheme", R"({"speed_cap":0,"transfers":8,"proxy":"ftp://p:21"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_text_file(downloads_file(dir.store()), c.text);
    EXPECT_EQ(load_download_settings(dir.store()), DownloadSettings{});
  }
  TempDir dir;
  fs::create_directories(downloads_file(dir.store()));
  EXPECT_EQ(load_download_settings(dir.store()), DownloadSettings{});
}

TEST_F(Downloads, SavedSettingsAreReadBackAndOnlyTheUserMayReadThem) {
  TempDir dir;
  const Store store = dir.store();
  EXPECT_EQ(call(store, "download_settings").json,
            R"({"speed_cap":0,"transfers":8,"proxy":"system"})");
  for (const char* record : {R"({"speed_cap":2000000,"transfers":32,"proxy":"system"})",
                             R"({"speed_cap":0,"transfers":1,"proxy":"socks5h://127.0.0.1:1080"})",
                             R"({"speed_cap":100000,"transfers":8,"proxy":"https://p.example"})"}) {
    SCOPED_TRACE(record);
    const Answer saved = call(store, "save_download_settings", {{"settings", Json::parse(record)}});
    EXPECT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(call(store, "download_settings").json, record);
  }
  struct stat info {};
  ASSERT_EQ(::stat(downloads_file(store).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Downloads, AValueOutOfBoundsIsRefusedAtItsField) {
  const std::string cap =
      R"({"error":"Set a speed cap of at least 0.1 MB/s, or none.","field":"speed_cap"})";
  const std::string files = R"({"error":"Choose from 1 to 32 files at once.","field":"transfers"})";
  const std::string proxy =
      R"({"error":"Give the proxy as http://, https:// or socks5h:// and its host.","field":"proxy"})";
  const struct {
    const char* settings;
    std::string refusal;
  } cases[] = {
      {R"({"speed_cap":99999,"transfers":8,"proxy":""})", cap},
      {R"({"speed_cap":0,"transfers":0,"proxy":""})", files},
      {R"({"speed_cap":0,"transfers":33,"proxy":""})", files},
      {R"({"speed_cap":0,"transfers":8,"proxy":"proxy.example:3128"})", proxy},
      {R"({"speed_cap":0,"transfers":8,"proxy":"socks5://p:1080"})", proxy},
      {R"({"speed_cap":0,"transfers":8,"proxy":"http://"})", proxy},
      {R"({"speed_cap":0,"transfers":8,"proxy":"http://user@:3128"})", proxy},
      {R"({"speed_cap":0,"transfers":8,"proxy":"http://p.example:3128/\nX: y"})", proxy},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Answer refused =
        call(dir.store(), "save_download_settings", {{"settings", Json::parse(c.settings)}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, c.refusal);
    EXPECT_FALSE(fs::exists(downloads_file(dir.store())));
  }
  const Answer mistyped =
      call(dir.store(), "save_download_settings",
           {{"settings", Json::parse(R"({"speed_cap":"2 MB/s","transfers":8,"proxy":""})")}});
  EXPECT_TRUE(mistyped.bad_call);
}

// A proxy's password stays in the file: the page sees the URL with who it signs in as hidden, and
// sending that back keeps what was stored.
TEST_F(Downloads, AProxysCredentialsAreNeverShown) {
  TempDir dir;
  const Store store = dir.store();
  const auto save = [&](const std::string& proxy) {
    Json settings = Json::parse(R"({"speed_cap":0,"transfers":8})");
    settings["proxy"] = proxy;
    return call(store, "save_download_settings", {{"settings", settings}});
  };
  ASSERT_TRUE(save("http://ann:s3cret@proxy.example:3128").ok);
  const std::string shown = "http://\u2022\u2022\u2022\u2022@proxy.example:3128";
  const Json answer = Json::parse(call(store, "download_settings").json);
  EXPECT_EQ(answer["proxy"], shown);
  EXPECT_EQ(call(store, "download_settings").json.find("s3cret"), std::string::npos);

  ASSERT_TRUE(save(shown).ok);
  EXPECT_EQ(load_download_settings(store).proxy, "http://ann:s3cret@proxy.example:3128");
  // The hidden credentials belong to that proxy alone.
  EXPECT_FALSE(save("http://\u2022\u2022\u2022\u2022@other.example:3128").ok);
  EXPECT_EQ(load_download_settings(store).proxy, "http://ann:s3cret@proxy.example:3128");
}

// --- The speed cap ---------------------------------------------------------------------------

constexpr std::uint64_t kCap = 2'000'000;

// A published client of 64 files, by default of 224 KiB, about 14.7 MB: seven seconds at the cap.
struct CappedClient {
  explicit CappedClient(std::size_t file_bytes = 224 << 10) {
    for (int i = 0; i < 64; ++i)
      write_text_file(dir.path() / "bucket" / ("data/" + std::to_string(i) + ".pak"),
                      testing::random_bytes(file_bytes, static_cast<unsigned>(i)));
    write_text_file(dir.path() / "bucket" / "velmora-client.exe", "the program");
    EXPECT_TRUE(site.publish({.folder = dir.path() / "bucket", .prefix = "game/"}));
  }

  Outcome<void> update(Events& events, http::SpeedCap& cap, std::size_t transfers) {
    return update_site_client(
        dir.store(), events, site.url(),
        {.limits = {.connect = 5s, .stall = 5s}, .transfers = transfers, .cap = &cap});
  }

  TempDir dir;
  Site site;
};

TEST(SpeedCap, HoldsForAllTransfersTogether) {
  for (const std::size_t transfers : {1u, 8u, 32u}) {
    SCOPED_TRACE(transfers);
    CappedClient client;
    http::SpeedCap cap;
    cap.set(kCap);
    Arrivals arrivals;
    const auto updated = client.update(arrivals, cap, transfers);
    ASSERT_TRUE(updated) << updated.error().text;
    expect_near_cap(arrivals.rates(), kCap);
  }
}

// The least cap shared by the most transfers brings each of them a few kilobytes a second, and
// lets the whole link bring less in a stall period than a transfer alone would: neither is a
// stalled download.
TEST(SpeedCap, ADownloadThatTheCapSlowsIsNeverTakenForStalled) {
  // Each transfer waits about two and a half seconds for each of its files' bytes.
  CappedClient client(8 << 10);
  http::SpeedCap cap;
  cap.set(kLeastSpeedCap);
  Arrivals arrivals;
  const auto updated = update_site_client(
      client.dir.store(), arrivals, client.site.url(),
      {.limits = {.connect = 5s, .stall = 1s}, .transfers = kMostTransfers, .cap = &cap});
  EXPECT_TRUE(updated) << updated.error().text;
}

TEST(SpeedCap, AChangeAppliesToTheRunningDownloadsWithinASecond) {
  CappedClient client(448 << 10);
  http::SpeedCap cap;
  cap.set(kCap);
  Arrivals arrivals;
  auto running = std::async(std::launch::async, [&] { return client.update(arrivals, cap, 8); });
  std::this_thread::sleep_for(4500ms);
  const auto changed = std::chrono::steady_clock::now();
  cap.set(2 * kCap);
  const auto updated = running.get();
  ASSERT_TRUE(updated) << updated.error().text;
  expect_near_cap(arrivals.rates({}, changed), kCap);
  expect_near_cap(arrivals.rates(changed + 1s), 2 * kCap);
}

TEST(SpeedCap, TwoUpdatesOfTwoSitesShareOneCap) {
  CappedClient first(112 << 10);
  CappedClient second(112 << 10);
  http::SpeedCap cap;
  cap.set(kCap);
  Arrivals arrivals;
  // Their steps told apart as two profiles' would be.
  struct Named final : Events {
    Named(Events& events, std::string name) : events(events), name(std::move(name)) {}
    void emit(std::string_view event, const OrderedJson& payload) override {
      OrderedJson named = payload;
      named["profileId"] = name;
      events.emit(event, named);
    }
    Events& events;
    std::string name;
  };
  Named one(arrivals, "one");
  Named two(arrivals, "two");
  auto running = std::async(std::launch::async, [&] { return first.update(one, cap, 8); });
  const auto other = second.update(two, cap, 8);
  const auto updated = running.get();
  ASSERT_TRUE(updated) << updated.error().text;
  ASSERT_TRUE(other) << other.error().text;
  expect_near_cap(arrivals.rates(), kCap);
}

// --- The proxy ----------------------------------------------------------------------------------

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A proxy server of Debian's on a loopback port of its own, started by `command` (its words, with
// {port} given), for the length of a test.
class LocalProxy {
 public:
  LocalProxy(std::string scheme, const std::function<std::vector<std::string>(int port)>& command)
      : scheme_(std::move(scheme)), port_(free_port()) {
    std::vector<std::string> args = command(port_);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 100 && pid_ != 0 && !listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~LocalProxy() { stop(); }
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  bool running() const { return pid_ != 0 && listening(); }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::string scheme_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Debian's tinyproxy: every request it forwards carries its name in Via.
LocalProxy tinyproxy(const fs::path& folder) {
  return LocalProxy("http", [&](int port) {
    const fs::path config = folder / "tinyproxy.conf";
    write_text_file(config, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nLogLevel Critical\n"
                                "ViaProxyName \"velmora-test-proxy\"\n");
    return std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()};
  });
}

// Debian's Dante SOCKS server, which alone knows the name kProxyOnlyHost: it runs with a hosts
// file of its own, bound over /etc/hosts in a mount namespace of its own.
constexpr const char* kProxyOnlyHost = "velmora-proxy-only.test";

LocalProxy dante(const fs::path& folder) {
  return LocalProxy("socks5h", [&](int port) {
    const fs::path hosts = folder / "hosts";
    write_text_file(hosts, std::string("127.0.0.1 localhost\n127.0.0.1 ") + kProxyOnlyHost + "\n");
    const fs::path config = folder / "danted.conf";
    write_text_file(config,
                    "logoutput: " + (folder / "danted.log").string() +
                        "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                        "\nexternal: lo\nsocksmethod: none\nclientmethod: none\n"
                        "user.privileged: root\nuser.unprivileged: nobody\n"
                        "client pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n}\n"
                        "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n}\n");
    return std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                    "mount --bind '" + hosts.string() +
                                        "' /etc/hosts && exec danted -N 1 -f '" + config.string() +
                                        "'"};
  });
}

// Signing up, the account check, the client source, the listing and every download: each request
// of the site comes through the proxy the player chose; a proxy that is down reads as the site out
// of reach.
TEST_F(Proxy, EveryRequestGoesThroughThePlayersProxy) {
  CappedClient client(16 << 10);
  LocalProxy proxy = tinyproxy(client.dir.path());
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start (scripts/setup test installs it)";
  const Store store = client.dir.store();
  ASSERT_TRUE(write_settings(store, {{Profile{.id = "here",
                                              .name = "Here",
                                              .web_url = client.site.url(),
                                              .address = "127.0.0.1:5017",
                                              .own_exe = "",
                                              .log = false,
                                              .connect = false}},
                                     "here"}));
  Json settings = Json::parse(R"({"speed_cap":0,"transfers":8})");
  settings["proxy"] = proxy.url();
  ASSERT_TRUE(call(store, "save_download_settings", {{"settings", settings}}).ok);

  const Answer signed_up = call(store, "sign_up",
                                {{"webUrl", client.site.url()},
                                 {"username", "ann"},
                                 {"email", "ann@example.org"},
                                 {"password", "p4ssword"},
                                 {"confirm", "p4ssword"}});
  ASSERT_TRUE(signed_up.ok) << signed_up.json;
  EXPECT_TRUE(call(store, "account", {{"webUrl", client.site.url()}}).ok);
  const Answer repaired = call(store, "repair_files", {{"profileId", "here"}});
  ASSERT_TRUE(repaired.ok) << repaired.json;
  EXPECT_EQ(Json::parse(repaired.json)["files"], 65);
  const auto received = client.site.received();
  ASSERT_GT(received.size(), 65u);
  for (const auto& request : received)
    EXPECT_NE(request.via.find("velmora-test-proxy"), std::string::npos)
        << request.path << " came straight";

  proxy.stop();
  const Answer unreachable =
      call(store, "sign_in",
           {{"webUrl", client.site.url()}, {"login", "ann"}, {"password", "p4ssword"}});
  EXPECT_FALSE(unreachable.ok);
  EXPECT_NE(unreachable.json.find("Cannot reach " + client.site.url() + ": "), std::string::npos)
      << unreachable.json;
}

// A socks5h:// proxy is asked for the site by its name, which only the proxy can resolve here.
TEST_F(Proxy, ASocks5hProxyResolvesTheSitesName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the proxy's own hosts file needs a mount namespace: root";
  CappedClient client(16 << 10);
  LocalProxy proxy = dante(client.dir.path());
  ASSERT_TRUE(proxy.running()) << "danted did not start (scripts/setup test installs dante-server)";
  const Store store = client.dir.store();
  const std::string web_url = "http://" + std::string(kProxyOnlyHost) + ":" +
                              client.site.url().substr(client.site.url().rfind(':') + 1);
  const auto sign_up = [&] {
    return call(store, "sign_up",
                {{"webUrl", web_url},
                 {"username", "ann"},
                 {"email", "ann@example.org"},
                 {"password", "p4ssword"},
                 {"confirm", "p4ssword"}});
  };
  const auto use = [&](const std::string& chosen) {
    Json settings = Json::parse(R"({"speed_cap":0,"transfers":8})");
    settings["proxy"] = chosen;
    ASSERT_TRUE(call(store, "save_download_settings", {{"settings", settings}}).ok);
  };
  use("");
  const Answer straight = sign_up();
  EXPECT_FALSE(straight.ok);
  EXPECT_NE(straight.json.find("Cannot reach " + web_url + ": "), std::string::npos)
      << straight.json;
  use(proxy.url());
  const Answer signed_up = sign_up();
  EXPECT_TRUE(signed_up.ok) << signed_up.json;
}

}  // namespace
}  // namespace velmora
