// The session check: renewed, removed, or used offline until it expires.
#include "session.hpp"
#include "test_support.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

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
  const std::string sites[] = {closed_url(), site.url() + "/refuses-in-odd-words",
                               site.url() + "/not-a-record", site.url() + "/cut",
                               site.url() + "/silent"};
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
  auto signed_up =
      web::sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"});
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

}  // namespace
}  // namespace velmora
