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
using testing::as_an_ordinary_user;
using testing::closed_url;
using testing::read_text_file;
using testing::sessions_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

constexpr std::uint64_t kNow = 1'750'000'000;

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
  EXPECT_EQ(check_session(dir.store(), site.url()).error().text, "Sign in first.");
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
  ASSERT_TRUE(session) << session.error().text;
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
      // A refusal is told by its status, never by its words.
      {401, R"({"error":"Cannot reach the database."})", "Cannot reach the database."},
  };
  for (const Case& c : cases) {
    Site site;
    site.answer("/api/me", c.status, c.body);
    TempDir dir;
    const Store store = dir.store();
    write_text_file(sessions_file(store), stored(site.url(), kNow + 100));
    EXPECT_EQ(check_session(store, site.url(), at_now()).error(),
              (Error{ErrorKind::refused, c.error}))
        << c.status;
    EXPECT_FALSE(load_sessions(store).contains(site.url())) << c.status;
    EXPECT_TRUE(load_sessions(store).contains("other")) << c.status;
  }
}

TEST(CheckSession, OutOfReachTheSessionServesUntilItsExpiry) {
  Site site;
  site.answer("/not-a-record/api/me", 200, R"({"token":"new"})");
  site.cut("/cut/api/me", 200);
  site.hold("/silent/api/me");
  const InterimThenHangUp interim_only;
  const std::string sites[] = {closed_url(), site.url() + "/not-a-record", site.url() + "/cut",
                               site.url() + "/silent", interim_only.url()};
  for (const std::string& web_url : sites) {
    for (const std::uint64_t expires : {kNow + 1, kNow}) {
      TempDir dir;
      const Store store = dir.store();
      const std::string file = stored(web_url, expires);
      write_text_file(sessions_file(store), file);

      auto session = check_session(store, web_url, at_now());
      if (expires > kNow) {
        ASSERT_TRUE(session) << web_url << ": " << session.error().text;
        EXPECT_EQ(*session, (Signed{"old", expires, "ann", "ann@example.org"}));
      } else {
        ASSERT_FALSE(session) << web_url;
        const Error& error = session.error();
        EXPECT_EQ(error.kind, ErrorKind::unreachable) << error.text;
        EXPECT_TRUE(error.text.starts_with("Cannot reach " + web_url + ": ")) << error.text;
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
            (Error{ErrorKind::unreachable,
                   "Cannot reach " + site.url() +
                       ": Operation too slow. Less than 1 bytes/sec transferred the last 1 "
                       "seconds"}));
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

  EXPECT_EQ(as_an_ordinary_user([&] {
              const auto session = check_session(store, site.url());
              const auto signed_in = account(store, site.url());
              return (session ? "checked" : session.error().text) + ", then " +
                     (!signed_in   ? signed_in.error()
                      : *signed_in ? "signed in"
                                   : "signed out");
            }),
            sessions_file(store).string() + ": Permission denied, then signed out");
  EXPECT_EQ(read_text_file(sessions_file(store)), before);
  EXPECT_EQ(site.received().size(), 3u);
}

// What the site says about a session is about the token that was sent. Should the stored session
// change while the site is asked (the player signs out, or in as someone else, or another check
// stores its renewal first), whatever the site then says about the old token neither undoes nor
// overwrites what is stored now: the check gives that, or "Sign in first.", and so do the account
// card and Play that ask it; only a Play that goes on hands a token over, and then the new one.
TEST(CheckSession, AnAnswerAboutAnOldTokenLeavesWhatWasStoredMeanwhile) {
  const std::pair<const char*, std::function<void(Site&)>> answers[] = {
      {"renewed", [](Site&) {}},
      {"refused", [](Site& site) { site.answer("/api/me", 401, R"({"error":"Sign in again."})"); }},
      {"out of reach", [](Site& site) { site.answer("/api/me", 200, "{}"); }},
  };
  struct Change {
    const char* label;
    // Changes the stored session while the check waits on the site; `ann` is the checked one.
    std::function<void(const Store&, const std::string& web_url, const Signed& ann)> make;
    const char* account;  // the account card's answer afterwards
  };
  const Change changes[] = {
      {"signed out",
       [](const Store& store, const std::string& web_url, const Signed&) {
         ASSERT_TRUE(testing::call(store, "sign_out", {{"webUrl", web_url}}).ok);
       },
       "null"},
      {"signed in as bea",
       [](const Store& store, const std::string& web_url, const Signed&) {
         ASSERT_TRUE(sign_in(store, web_url, {"bea", "p4ssword"}));
       },
       R"({"username":"bea","email":"bea@example.org"})"},
      // The site issued the newer session to ann for her own sign-in: a real token of hers.
      {"renewed first by another check",
       [](const Store& store, const std::string& web_url, const Signed& ann) {
         auto newer = web::sign_in(web_url, {"ann", "p4ssword"});
         ASSERT_TRUE(newer);
         const Signed renewal{newer->token, newer->expires, "ann", "ann@example.org"};
         ASSERT_EQ(swap_session(store, web_url, ann.token, renewal),
                   (SessionSwap{.made = true, .stored = renewal}));
       },
       R"({"username":"ann","email":"ann@example.org"})"},
  };
  const Answer sign_in_first{false, R"("Sign in first.")"};
  // The session as sessions.json holds it under the site's URL.
  const auto as_stored = [](const std::string& web_url, const Signed& session) {
    return compact(to_json(Sessions{{web_url, session}}));
  };
  // The check itself, and the account card and Play that ask it; Play hands the token over.
  struct Asker {
    const char* label;
    std::function<Answer(const Store&, const std::string& web_url)> ask;
    // Its answer, given the change and the session stored after it under `web_url`, if any.
    std::function<Answer(const Change&, const std::string& web_url, const std::optional<Signed>&)>
        expected;
    bool plays;
  };
  const Asker askers[] = {
      {"check_session",
       [&](const Store& store, const std::string& web_url) {
         const auto session = check_session(store, web_url);
         if (!session) return Answer{false, compact(OrderedJson(session.error().text))};
         return Answer{true, as_stored(web_url, *session)};
       },
       [&](const Change&, const std::string& web_url, const std::optional<Signed>& now) {
         return now ? Answer{true, as_stored(web_url, *now)} : sign_in_first;
       },
       false},
      {"account",
       [](const Store& store, const std::string& web_url) {
         return testing::call(store, "account", {{"webUrl", web_url}});
       },
       [](const Change& change, const std::string&, const std::optional<Signed>&) {
         return Answer{true, change.account};
       },
       false},
      {"play",
       [](const Store& store, const std::string&) {
         return testing::call(store, "play", {{"profileId", "p"}});
       },
       [&](const Change&, const std::string&, const std::optional<Signed>& now) {
         return now ? Answer{true, "null"} : sign_in_first;
       },
       true},
  };
  for (const auto& [answer_label, set_answer] : answers) {
    Site site;
    set_answer(site);
    TempDir dir;
    const Store accounts_only{dir.path() / "accounts", dir.path() / "local"};
    for (const char* name : {"ann", "bea"})
      ASSERT_TRUE(sign_up(accounts_only, site.url(),
                          {name, std::string(name) + "@example.org", "p4ssword", "p4ssword"}));
    for (const Change& change : changes) {
      for (const Asker& asker : askers) {
        SCOPED_TRACE(std::string(answer_label) + ", " + change.label + ", " + asker.label);
        TempDir run;
        const Store store = run.store();
        ASSERT_TRUE(write_settings(
            store, {{{"p", "P", site.url(), "h:1", "/bin/true", false, false}}, "p"}));
        ASSERT_TRUE(sign_in(store, site.url(), {"ann", "p4ssword"}));
        const Signed ann = load_sessions(store).at(site.url());
        site.hold("/api/me");
        const std::size_t asked = site.received().size() + 1;
        auto checked = std::async(std::launch::async, [&] { return asker.ask(store, site.url()); });
        ASSERT_TRUE(site.wait_for_requests(asked));
        change.make(store, site.url(), ann);
        const Sessions meanwhile = load_sessions(store);
        site.release();
        const Answer answer = checked.get();

        EXPECT_EQ(compact(to_json(load_sessions(store))), compact(to_json(meanwhile)));
        std::optional<Signed> now;
        if (meanwhile.contains(site.url())) now = meanwhile.at(site.url());
        const Answer expected = asker.expected(change, site.url(), now);
        EXPECT_EQ(answer.ok, expected.ok);
        EXPECT_EQ(answer.json, expected.json);
        const fs::path token_file = store.data_dir / "account.token";
        EXPECT_EQ(fs::exists(token_file) ? read_text_file(token_file) : "(none)",
                  asker.plays && now ? now->token : "(none)");
      }
    }
  }
}

}  // namespace
}  // namespace velmora
