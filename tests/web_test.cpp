// The accounts site requests: how answers are read, what is sent, and sign in, sign up and
// account against the local accounts site.
#include "web.hpp"
#include "session.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::closed_url;
using testing::read_text_file;
using testing::sessions_file;
using testing::Site;
using testing::TempDir;

constexpr const char* kGood =
    R"({"token":"t1","expires":1700000000,"account":{"username":"ann","email":"a@x.org"}})";

// The body is an expected because a transfer can break after the status has arrived. An unexpected
// body carries the transport's own words, and a plain string literal converts to a readable one.
http::Response answer(long status, std::expected<std::string, std::string> body) {
  return {.status = status, .body = std::move(body)};
}

TEST(ReadAnswer, A2xxAnswerIsTheRecordOrOutOfReach) {
  struct Case {
    long status;
    std::expected<std::string, std::string> body;
    const char* error;  // after "Cannot reach W: "; null for the record
  };
  // 200 and 299 bracket the success range. Whitespace around the record is accepted, but a second
  // value after it is not. Unknown fields and another field order do no harm, while a missing or
  // mistyped field fails the whole record: 1.7e9 equals 1700000000 in value, yet is refused for
  // being written as a floating point number.
  const Case cases[] = {
      {200, kGood, nullptr},
      {299, std::string(" \n") + kGood + "\t\r\n", nullptr},
      {201,
       R"({"extra":[1],"account":{"email":"a@x.org","username":"ann","x":1},)"
       R"("expires":1700000000,"token":"t1"})",
       nullptr},
      {200, "", "unexpected end of input"},
      {200, std::string(kGood) + " {}", "syntax error while parsing value"},
      {200, "<html>ok</html>", "syntax error while parsing value"},
      {200, R"({"token":"t1","expires":1700000000})", "missing field `account`"},
      {200, R"({"token":"t1","expires":1.7e9,"account":{"username":"a","email":"e"}})",
       "expires: invalid type: floating point"},
      {200, R"({"token":"t1","expires":-1,"account":{"username":"a","email":"e"}})",
       "expires: invalid type: integer `-1`"},
      {200, R"({"token":"t1","expires":5,"account":{"username":"a"}})",
       "account: missing field `email`"},
      {200, std::unexpected("transfer closed with 9 bytes remaining to read"),
       "transfer closed with 9 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    const auto read = web::read_answer("W", answer(c.status, c.body));
    // Built from the table's body rather than the result, with a fallback because value() would
    // throw on the row whose body is an error.
    const std::string label = c.body.value_or("(unreadable)");
    if (!c.error) {
      ASSERT_TRUE(read) << label << " " << read.error().error;
      EXPECT_EQ(read->token, "t1");
      EXPECT_EQ(read->expires, 1700000000u);
      EXPECT_EQ(read->account, (Account{"ann", "a@x.org"}));
      continue;
    }
    ASSERT_FALSE(read) << label;
    EXPECT_TRUE(read.error().error.starts_with("Cannot reach W: ")) << read.error().error;
    // Matches a part of the message only, so details such as the position the parser reports can
    // differ without failing the row.
    EXPECT_NE(read.error().error.find(c.error), std::string::npos) << read.error().error;
    // A field marks a form input to correct. An answer that cannot be read blames none of them,
    // even when the message names a JSON field such as `expires`.
    EXPECT_EQ(read.error().field, std::nullopt) << label;
  }
}

TEST(ReadAnswer, AnyOtherStatusIsARefusalInTheSitesWords) {
  struct Case {
    long status;
    std::expected<std::string, std::string> body;
    Failure expected;
  };
  // The two members are read independently: with 409 the text survives a numeric field, and with
  // 422 the field survives a numeric text, which falls back to the stock sentence. An empty field
  // stays "" and is not turned into null. A body that is no object, or that broke off, gives the
  // stock sentence and no field. 199 and 300 sit just outside the success range, so even a
  // complete record there is a refusal.
  const Case cases[] = {
      {401, R"({"error":"Wrong password.","field":"password"})", {"Wrong password.", "password"}},
      {403, R"({"field":"","error":"No."})", {"No.", ""}},
      {409, R"({"error":"Taken.","field":7})", {"Taken.", std::nullopt}},
      {422, R"({"error":5,"field":"username"})", {"The accounts site refused.", "username"}},
      {500, "<html><body>Internal error</body></html>", {"The accounts site refused.", {}}},
      {400, R"(["error","field"])", {"The accounts site refused.", std::nullopt}},
      {404, "", {"The accounts site refused.", std::nullopt}},
      {503, std::unexpected("transfer closed"), {"The accounts site refused.", std::nullopt}},
      // A redirect that was not followed, and a record under a refusing status.
      {302, R"({"error":"Moved."})", {"Moved.", std::nullopt}},
      {199, kGood, {"The accounts site refused.", std::nullopt}},
      {300, kGood, {"The accounts site refused.", std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto read = web::read_answer("W", answer(c.status, c.body));
    ASSERT_FALSE(read) << c.status;
    EXPECT_EQ(read.error(), c.expected) << c.status << " " << c.body.value_or("(unreadable)");
  }
}

TEST(ReadAnswer, NoPartOfATokenReachesTheMessage) {
  // The string is never closed, so parsing fails while the token is the last thing read. A parser
  // message passed on as it is could quote that text, and error messages end up on screen.
  const auto read = web::read_answer("W", answer(200, R"({"token":"s3cr3t-t0ken)"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().error.find("s3cr3t"), std::string::npos) << read.error().error;
}

TEST(SignIn, PostsTheFormAndStoresTheSession) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  // Signing up already stores a session for this site. Its token is kept so that the different one
  // found after signing in proves the entry was replaced, not merely still there.
  const Signed from_sign_up = load_sessions(store).at(site.url());

  auto account = sign_in(store, site.url(), {"ANN@example.org", "p4ssword"});
  ASSERT_TRUE(account) << account.error().error;
  EXPECT_EQ(*account, (Account{"ann", "ann@example.org"}));
  const Signed stored = load_sessions(store).at(site.url());
  EXPECT_NE(stored.token, from_sign_up.token);
  EXPECT_EQ(stored.username, "ann");

  const auto received = site.received();
  // Entry 0 is the sign up that created the account; entry 1 is the sign in under test.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].path, "/api/login");
  EXPECT_EQ(received[1].content_type, "application/json");
  EXPECT_EQ(received[1].body, R"({"login":"ANN@example.org","password":"p4ssword"})");
  // A session for this site is stored by now, yet its token is not sent along with the password.
  EXPECT_EQ(received[1].authorization, "");
}

TEST(SignIn, ARefusalLeavesTheStoredSessionAlone) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  // The file is compared as raw text, so even a rewrite that changed only its layout would fail
  // the test.
  const std::string before = read_text_file(sessions_file(store));

  auto refused = sign_in(store, site.url(), {"ann", "wrong-password"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Failure{"Wrong username, email or password.", "password"}));
  EXPECT_EQ(read_text_file(sessions_file(store)), before);
}

TEST(SignUp, SendsEveryValueAsTypedInByteOrder) {
  Site site;
  TempDir dir;
  auto refused =
      sign_up(dir.store(), site.url(), {"b\u00e9a", "not an email", "short \"q\"", "different\\"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().field, "username");
  ASSERT_EQ(site.received().size(), 1u);
  EXPECT_EQ(site.received()[0].path, "/api/register");
  EXPECT_EQ(site.received()[0].body,
            R"({"confirm":"different\\","email":"not an email","password":"short \"q\"",)"
            R"("username":"béa"})");
  // A refused sign up must not leave even an empty sessions file behind.
  EXPECT_FALSE(fs::exists(sessions_file(dir.store())));
}

TEST(SignUp, AMismatchedConfirmIsTheSitesToRefuse) {
  Site site;
  TempDir dir;
  auto refused =
      sign_up(dir.store(), site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssw0rd"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().field, "confirm");
  // Both differing values appear in the request, which shows that nothing compared them before
  // sending; the refusal and its field come from the site.
  EXPECT_EQ(site.received()[0].body,
            R"({"confirm":"p4ssw0rd","email":"ann@example.org","password":"p4ssword",)"
            R"("username":"ann"})");
}

TEST(SignIn, TheUrlIsTheWebUrlFollowedByThePath) {
  Site site;
  site.redirect("/old/api/login", site.url() + "/api/login");
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));

  // A trailing slash is kept: the path then starts with two slashes.
  auto slashed = sign_in(store, site.url() + "/", {"ann", "p4ssword"});
  ASSERT_FALSE(slashed);
  // The URL is joined by plain concatenation, so "/" + "/api/login" gives "//api/login", a path
  // the site does not serve as a sign in.
  EXPECT_EQ(site.received().back().path, "//api/login");

  // The redirect is followed; the session is kept under the URL as given.
  auto moved = sign_in(store, site.url() + "/old", {"ann", "p4ssword"});
  ASSERT_TRUE(moved) << moved.error().error;
  EXPECT_TRUE(load_sessions(store).contains(site.url() + "/old"));
  EXPECT_EQ(site.received().back().path, "/api/login");
  // The form has to reach the redirect's target complete; a redirect followed without its body
  // would arrive there with nothing to sign in with.
  EXPECT_EQ(site.received().back().body, R"({"login":"ann","password":"p4ssword"})");
}

TEST(SignIn, AnUnreachableSiteIsNamedByTheWebUrl) {
  TempDir dir;
  const std::string closed = closed_url();
  // The message repeats the URL exactly as given, so the empty one yields "Cannot reach : " and
  // the trailing slash is kept.
  for (const std::string& web_url : {std::string(), closed, closed + "/"}) {
    auto failed = sign_in(dir.store(), web_url, {"ann", "p4ssword"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().error.starts_with("Cannot reach " + web_url + ": "))
        << failed.error().error;
    EXPECT_EQ(failed.error().field, std::nullopt);
  }
  // None of the three failures may touch the disk: the data folder is made only once there is
  // something to store.
  EXPECT_FALSE(fs::exists(dir.store().data_dir));
}

TEST(SignIn, ASessionThatCannotBeStoredFailsTheSignIn) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  // A folder at that path makes the write fail on any account, including one that ignores file
  // permissions. The site's answer is good here, so the error names the local path and the
  // system's reason and has no "Cannot reach" prefix.
  fs::create_directories(sessions_file(store));  // a folder where the file should be
  auto failed = sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (Failure{sessions_file(store).string() + ": Is a directory", {}}));
}

// Being signed out is a successful answer holding null, not an error, so each step first checks
// the outer result and then the value. The steps build on one another: no session, a live one,
// then one the site rejects.
TEST(Account, AnswersTheSessionsAccountOrNull) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  auto none = account(store, site.url());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // Without a stored session the answer is known locally, so no request is made.
  EXPECT_TRUE(site.received().empty());

  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  auto signed_in = account(store, site.url());
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, (Account{"ann", "ann@example.org"}));
  EXPECT_EQ(site.received().back().path, "/api/me");

  // Replaces the site's real answer from here on. A 401 means the token is no longer good, so the
  // stored session is dropped, unlike when the site is merely out of reach.
  site.answer("/api/me", 401, R"({"error":"Sign in again."})");
  auto refused = account(store, site.url());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_FALSE(load_sessions(store).contains(site.url()));
}

TEST(Account, OutOfReachUsesTheSessionUntilItExpires) {
  TempDir dir;
  const Store store = dir.store();
  const std::string closed = closed_url();
  // The largest possible expiry cannot have passed, so the stored name and email can answer for
  // the site that does not respond.
  ASSERT_TRUE(set_session(store, closed, Signed{"t", UINT64_MAX, "ann", "a@x.org"}));
  auto offline = account(store, closed);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, (Account{"ann", "a@x.org"}));

  // Overwrites the entry under the same URL with an expiry long past. The result is then an error
  // rather than null, and the session is kept, since only the site can say whether it still holds.
  ASSERT_TRUE(set_session(store, closed, Signed{"t", 1, "ann", "a@x.org"}));
  auto expired = account(store, closed);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().starts_with("Cannot reach " + closed + ": ")) << expired.error();
  EXPECT_TRUE(load_sessions(store).contains(closed));
}

// The source is accepted as an object with `url` and `game` or as an array in the order URL,
// prefix. Unlike the record of a sign in, it is used even under a 503.
TEST(ClientSource, AnyStatusWithAClientSourceIsUsedAndNoTokenIsSent) {
  Site site;
  site.answer("/ok/api/client", 200, R"({"game":"g/","more":[1],"url":"http://b.example/x"})");
  site.answer("/busy/api/client", 503, R"(["http://b.example/y","v2/"])");
  EXPECT_EQ(web::client_source(site.url() + "/ok"), (ClientSource{"http://b.example/x", "g/"}));
  EXPECT_EQ(web::client_source(site.url() + "/busy"), (ClientSource{"http://b.example/y", "v2/"}));
  for (const auto& received : site.received()) {
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.authorization, "");
  }
  const std::string closed = closed_url();
  const auto unreachable = web::client_source(closed);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::unreachable);
  EXPECT_TRUE(unreachable.error().text.starts_with("Cannot reach " + closed + ": "))
      << unreachable.error().text;
}

TEST(HostileSite, NoPasswordOrTokenFollowsARedirectToAnotherSite) {
  Site site;
  Site other;
  for (const int status : {301, 302, 303, 307, 308}) {
    site.redirect("/r" + std::to_string(status) + "/api/login", other.url() + "/api/login", status);
    site.redirect("/r" + std::to_string(status) + "/api/me", other.url() + "/api/me", status);
  }
  TempDir dir;
  const Store store = dir.store();
  // The message names the other site by scheme, host and port only, without the path it redirected
  // to.
  const std::string refused =
      "a redirect to another site (http://127.0.0.1:" + std::to_string(other.port()) +
      ") was refused";
  for (const int status : {301, 302, 303, 307, 308}) {
    const std::string web_url = site.url() + "/r" + std::to_string(status);
    const auto signed_in = sign_in(store, web_url, {"ann", "p4ssword"});
    EXPECT_EQ(signed_in, std::unexpected(Failure{"Cannot reach " + web_url + ": " + refused,
                                                 std::nullopt, ErrorKind::unreachable}))
        << status;
    // Takes the token directly, so the redirect is tried with one although no sign in here ever
    // stored a session.
    const auto me = web::confirm_session(web_url, "secret-token");
    ASSERT_FALSE(me) << status;
    EXPECT_EQ(me.error().kind, ErrorKind::unreachable) << status;
  }
  // Checked after all ten requests: the refusal has to come before the other site is contacted,
  // not after it has answered.
  EXPECT_TRUE(other.received().empty());
  EXPECT_TRUE(load_sessions(store).empty());
}

TEST(HostileSite, AnAnswerTooLongOrATokenUnfitForAHeaderIsUnreadable) {
  Site site;
  site.endless("/endless/api/login");
  // A token of 2 << 20 = 2097152 characters in otherwise valid JSON, twice the 1048576 byte limit.
  // The length error shows that the limit acts before the token is examined.
  site.answer("/huge/api/login", 200,
              R"({"token":")" + std::string(2 << 20, 't') +
                  R"(","expires":1,"account":{"username":"a","email":"e"}})");
  // The rest of a valid record, starting at the comma, so that the token is the only thing wrong
  // in the answers built with it.
  const std::string account = R"(,"expires":1,"account":{"username":"a","email":"e"}})";
  // In the raw string \r\n are JSON escapes, which parsing turns into a real line break. Placed in
  // an authorization header, such a token would begin a header line of its own.
  site.answer("/crlf/api/login", 200, R"({"token":"a\r\nX-Injected: yes")" + account);
  site.answer("/space/api/login", 200, R"({"token":"a b")" + account);
  site.answer("/empty/api/login", 200, R"({"token":"")" + account);
  // One character over the 4096 allowed, as the empty token above is one under the minimum of 1.
  site.answer("/long/api/login", 200, R"({"token":")" + std::string(4097, 't') + "\"" + account);
  const std::string too_long = "the answer is longer than 1048576 bytes";
  const std::string bad_token = "token: not 1 to 4096 visible ASCII characters";
  const std::pair<std::string, std::string> cases[] = {
      {"/endless", too_long}, {"/huge", too_long},   {"/crlf", bad_token},
      {"/space", bad_token},  {"/empty", bad_token}, {"/long", bad_token},
  };
  TempDir dir;
  const Store store = dir.store();
  for (const auto& [path, error] : cases) {
    const std::string web_url = site.url() + path;
    EXPECT_EQ(sign_in(store, web_url, {"ann", "p4ssword"}),
              std::unexpected(Failure{"Cannot reach " + web_url + ": " + error, std::nullopt,
                                      ErrorKind::unreachable}))
        << path;
  }
  EXPECT_FALSE(fs::exists(sessions_file(store)));
}

TEST(HostileSite, ASignInAnswerThatTricklesForEverEndsAtTheTotalLimit) {
  Site site;
  // A byte every 50 ms never stalls, and would take over an hour to end.
  site.trickle("/api/login", R"({"token":")" + std::string(100'000, 't'), 1,
               std::chrono::milliseconds(50));
  TempDir dir;
  // The limit of one second is passed by the caller and covers the whole exchange, since a limit
  // on silence alone would never trigger here.
  const auto signed_in =
      sign_in(dir.store(), site.url(), {"ann", "p4ssword"}, {.total = std::chrono::seconds(1)});
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().kind, ErrorKind::unreachable);
  const std::string& error = signed_in.error().error;
  const std::string timed_out = "Cannot reach " + site.url() + ": Operation timed out after ";
  ASSERT_TRUE(error.starts_with(timed_out)) << error;
  // The caller's limit ended it (so many milliseconds), not the 60 s one.
  EXPECT_LT(std::stoul(error.substr(timed_out.size())), 60'000u) << error;
  EXPECT_FALSE(fs::exists(sessions_file(dir.store())));
  // Callers that set no total, as the commands do, still get one.
  EXPECT_EQ(web::bounded({}).total, std::chrono::seconds(60));
  EXPECT_EQ(web::bounded({.total = std::chrono::seconds(1)}).total, std::chrono::seconds(1));
}

}  // namespace
}  // namespace velmora
