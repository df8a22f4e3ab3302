// The session check: renewed, removed, or used offline until it expires.
#include "session.hpp"
#include "test_support.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::closed_url;
using testing::holds_for_an_ordinary_user;
using testing::read_text_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

constexpr std::uint64_t kNow = 1'750'000'000;

fs::path sessions_file(const Store& store) { return store.data_dir / "sessions.json"; }

CheckOptions at_now() {
  return {.limits = {.connect = std::chrono::seconds(1), .stall = std::chrono::seconds(1)},
          .now = [] { return kNow; }};
}

// sessions.json as the launcher would never write it (one line), so that any rewrite shows.
std::string stored(const std::string& web_url, std::uint64_t expires) {
  return R"({"other":{"token":"o","expires":1,"username":"o","email":"o"},")" + web_url +
         R"(":{"token":"old","expires":)" + std::to_string(expires) +
         R"(,"username":"ann","email":"ann@example.org"}})";
}

// A loopback server that meets every request with an interim "100 Continue" head and hangs up:
// no final answer ever comes. The accounts site's own server cannot be made to do that.
class InterimThenHangUp {
 public:
  InterimThenHangUp() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on the loopback address");
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  ~InterimThenHangUp() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the wait in accept
    serving_.join();
    ::close(listener_);
  }
  InterimThenHangUp(const InterimThenHangUp&) = delete;
  InterimThenHangUp& operator=(const InterimThenHangUp&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() const {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 && errno == EINTR) continue;
      if (client < 0) return;
      // The whole request head is read first, so that hanging up ends the stream plainly
      // instead of resetting it over unread bytes.
      std::string head;
      char piece[1024];
      while (!head.contains("\r\n\r\n")) {
        const ssize_t got = ::recv(client, piece, sizeof piece, 0);
        if (got <= 0) break;
        head.append(piece, static_cast<std::size_t>(got));
      }
      constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(client, kInterim.data(), kInterim.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::thread serving_;
};

TEST(CheckSession, WithoutASessionAsksNobody) {
  Site site;
  TempDir dir;
  EXPECT_EQ(check_session(dir.store(), site.url()).error().message, "Sign in first.");
  EXPECT_TRUE(site.received().empty());
  EXPECT_FALSE(fs::exists(dir.store().data_dir));
}

TEST(CheckSession, AGoodAnswerReplacesTheSession) {
  Site site;
  site.answer("/api/me", 200,
              R"({"account":{"username":"bea","email":"b@x.org"},"expires":4102444800,)"
              R"("token":"new","more":true})");
  TempDir dir;
  const Store store = dir.store();
  write_text_file(sessions_file(store), stored(site.url(), 1));  // long expired: still asked

  auto session = check_session(store, site.url(), at_now());
  ASSERT_TRUE(session) << session.error().message;
  const Signed renewed{"new", 4102444800, "bea", "b@x.org"};
  EXPECT_EQ(*session, renewed);
  EXPECT_EQ(load_sessions(store).at(site.url()), renewed);
  EXPECT_TRUE(load_sessions(store).contains("other"));
  ASSERT_EQ(site.received().size(), 1u);
  EXPECT_EQ(site.received()[0].method, "GET");
  EXPECT_EQ(site.received()[0].path, "/api/me");
  EXPECT_EQ(site.received()[0].authorization, "Bearer old");
  EXPECT_EQ(site.received()[0].body, "");
}

TEST(CheckSession, ARefusalRemovesTheSession) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {401, R"({"error":"Sign in again.","field":"token"})", "Sign in again."},
      {403, R"({"error":7})", "The accounts site refused."},
      {500, "<html><h1>500</h1></html>", "The accounts site refused."},
  };
  for (const Case& c : cases) {
    Site site;
    site.answer("/api/me", c.status, c.body);
    TempDir dir;
    const Store store = dir.store();
    write_text_file(sessions_file(store), stored(site.url(), kNow + 100));
    EXPECT_EQ(check_session(store, site.url(), at_now()).error(), SessionError{c.error})
        << c.status;
    EXPECT_FALSE(load_sessions(store).contains(site.url())) << c.status;
    EXPECT_TRUE(load_sessions(store).contains("other")) << c.status;
  }
}

TEST(CheckSession, OutOfReachTheSessionServesUntilItsExpiry) {
  Site site;
  site.answer("/refuses-in-odd-words/api/me", 401, R"({"error":"Cannot reach the database."})");
  site.answer("/not-a-record/api/me", 200, R"({"token":"new"})");
  site.cut("/cut/api/me", 200);
  site.hold("/silent/api/me");
  const InterimThenHangUp interim_only;
  const std::string sites[] = {closed_url(),
                               site.url() + "/refuses-in-odd-words",
                               site.url() + "/not-a-record",
                               site.url() + "/cut",
                               site.url() + "/silent",
                               interim_only.url()};
  for (const std::string& web_url : sites) {
    for (const std::uint64_t expires : {kNow + 1, kNow}) {
      TempDir dir;
      const Store store = dir.store();
      const std::string file = stored(web_url, expires);
      write_text_file(sessions_file(store), file);

      auto session = check_session(store, web_url, at_now());
      if (expires > kNow) {
        ASSERT_TRUE(session) << web_url << ": " << session.error().message;
        EXPECT_EQ(*session, (Signed{"old", expires, "ann", "ann@example.org"}));
      } else {
        ASSERT_FALSE(session) << web_url;
        const SessionError& error = session.error();
        EXPECT_EQ(error.reach, Reach::unreachable) << error.message;
        EXPECT_TRUE(error.message.starts_with("Cannot reach " + web_url + ": ") ||
                    error.message == "Cannot reach the database.")
            << error.message;
      }
      EXPECT_EQ(read_text_file(sessions_file(store)), file) << web_url;
    }
  }
}

TEST(CheckSession, ASiteThatNeverAnswersTimesOut) {
  Site site;
  site.hold("/api/me");
  TempDir dir;
  const Store store = dir.store();
  write_text_file(sessions_file(store), stored(site.url(), kNow));
  EXPECT_EQ(check_session(store, site.url(), at_now()).error(),
            (SessionError{"Cannot reach " + site.url() +
                              ": Operation too slow. Less than 1 bytes/sec transferred the last 1 "
                              "seconds",
                          Reach::unreachable}));
}

TEST(CheckSession, AGoodAnswerThatCannotBeStoredKeepsTheOldSession) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  auto signed_up = sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"});
  ASSERT_TRUE(signed_up) << signed_up.error().error;
  // Readable by all, writable by nobody: only the file's own mode stands in the way.
  write_text_file(sessions_file(store), read_text_file(sessions_file(store)));
  const std::string before = read_text_file(sessions_file(store));
  for (const fs::path& folder : {dir.path(), store.data_dir.parent_path(), store.data_dir})
    fs::permissions(folder, fs::perms::all);
  fs::permissions(sessions_file(store),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  EXPECT_TRUE(holds_for_an_ordinary_user([&] {
    const auto session = check_session(store, site.url());
    auto signed_in = account(store, site.url());
    return !session &&
           session.error().message == sessions_file(store).string() + ": Permission denied" &&
           signed_in && !*signed_in;
  }));
  EXPECT_EQ(read_text_file(sessions_file(store)), before);
  EXPECT_EQ(site.received().size(), 3u);
}

// The player signs out, or in as someone else, while the account card or Play waits for the
// site's word on the session; whatever the site then says about the old session, what the player
// did stands, and the check reports it.
TEST(CheckSession, ASignOutOrSignInWhileTheSiteIsAskedStands) {
  const std::pair<const char*, std::function<void(Site&)>> answers[] = {
      {"renewed", [](Site&) {}},
      {"refused", [](Site& site) { site.answer("/api/me", 401, R"({"error":"Sign in again."})"); }},
      {"out of reach", [](Site& site) { site.answer("/api/me", 200, "{}"); }},
  };
  struct Change {
    const char* label;
    bool signs_in;  // as bea; else signs out
  };
  const Change changes[] = {{"signed out", false}, {"signed in as bea", true}};
  struct Checker {
    const char* command;
    Json args;
    Answer signed_out;
    Answer signed_in_as_bea;
    bool plays;  // hands the session's token to the game
  };
  for (const auto& [answer_label, set_answer] : answers) {
    Site site;
    set_answer(site);
    TempDir dir;
    const Checker checkers[] = {
        {"account",
         {{"webUrl", site.url()}},
         {true, "null"},
         {true, R"({"username":"bea","email":"bea@example.org"})"},
         false},
        {"play", {{"profileId", "p"}}, {false, R"("Sign in first.")"}, {true, "null"}, true},
    };
    const Store accounts_only{dir.path() / "accounts", dir.path() / "local"};
    for (const char* name : {"ann", "bea"})
      ASSERT_TRUE(sign_up(accounts_only, site.url(),
                          {name, std::string(name) + "@example.org", "p4ssword", "p4ssword"}));
    for (const Change& change : changes) {
      for (const Checker& checker : checkers) {
        const std::string label =
            std::string(answer_label) + ", " + change.label + ", " + checker.command;
        TempDir run;
        const Store store = run.store();
        ASSERT_TRUE(write_settings(
            store, {{{"p", "P", site.url(), "h:1", "/bin/true", false, false}}, "p"}));
        ASSERT_TRUE(sign_in(store, site.url(), {"ann", "p4ssword"})) << label;
        site.hold("/api/me");
        const std::size_t asked = site.received().size() + 1;
        auto checked = std::async(std::launch::async, [&] {
          return testing::call(store, checker.command, checker.args);
        });
        ASSERT_TRUE(site.wait_for_requests(asked)) << label;
        if (change.signs_in)
          ASSERT_TRUE(sign_in(store, site.url(), {"bea", "p4ssword"})) << label;
        else
          ASSERT_TRUE(testing::call(store, "sign_out", {{"webUrl", site.url()}}).ok) << label;
        const Sessions meanwhile = load_sessions(store);
        site.release();
        const Answer answer = checked.get();

        EXPECT_EQ(compact(to_json(load_sessions(store))), compact(to_json(meanwhile))) << label;
        const Answer& expected = change.signs_in ? checker.signed_in_as_bea : checker.signed_out;
        EXPECT_EQ(answer.ok, expected.ok) << label;
        EXPECT_EQ(answer.json, expected.json) << label;
        // Only a Play that goes on hands a token over, and then bea's.
        const fs::path token_file = store.data_dir / "account.token";
        const bool handed_over = checker.plays && change.signs_in;
        EXPECT_EQ(fs::exists(token_file) ? read_text_file(token_file) : "(none)",
                  handed_over ? meanwhile.at(site.url()).token : "(none)")
            << label;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
