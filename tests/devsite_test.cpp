// The local accounts site enforces the page's hints and keeps its accounts safe on disk.
#include "devsite.hpp"
#include "platform.hpp"
#include "test_support.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// Shared by the tests below. The password has exactly eight characters, and the name holds a
// letter, an underscore and a digit, so tests can spell it in another case and still mean the same
// account.
const web::SignUpForm kAnn{"ann_1", "ann@example.org", "p4ssword", "p4ssword"};

// Sends `body` untouched, so a test can post text that is not JSON or that lacks a member.
http::Response post(const Site& site, const std::string& path, const std::string& body) {
  auto answer = http::send({.method = http::Method::post,
                            .url = site.url() + path,
                            .headers = {"Content-Type: application/json"},
                            .body = body});
  // Status 0 equals no status the tests expect, and the body carries the transport error, so a
  // request that never got an answer shows up as a failed check.
  if (!answer) return {.status = 0, .body = std::unexpected(answer.error())};
  return *answer;
}

TEST(DevSite, SignUpEnforcesTheFormsHints) {
  Site site;
  TempDir dir;
  // Ann has to exist first: the two rows marked as taken collide with her name and her email, each
  // in another case.
  ASSERT_TRUE(sign_up(dir.store(), site.url(), kAnn));
  struct Case {
    web::SignUpForm form;
    const char* field;  // null: accepted
  };
  const Case cases[] = {
      {{"ab", "b@example.org", "p4ssword", "p4ssword"}, "username"},
      {{"abcdefghijklmnopq", "b@example.org", "p4ssword", "p4ssword"}, "username"},
      {{"bad-name", "b@example.org", "p4ssword", "p4ssword"}, "username"},
      {{"ANN_1", "b@example.org", "p4ssword", "p4ssword"}, "username"},  // taken
      {{"bea", "b@example", "p4ssword", "p4ssword"}, "email"},
      {{"bea", "@example.org", "p4ssword", "p4ssword"}, "email"},
      {{"bea", "b @example.org", "p4ssword", "p4ssword"}, "email"},
      {{"bea", "Ann@Example.org", "p4ssword", "p4ssword"}, "email"},  // taken
      {{"bea", "b@example.org", "p4sswor", "p4sswor"}, "password"},
      {{"bea", "b@example.org", "p4ssword", "p4ssword "}, "confirm"},
      {{"abc", "b@example.org", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
       nullptr},
      {{"Abcdefghij_12345", "c@mail.example.org", "12345678", "12345678"}, nullptr},
  };
  for (const Case& c : cases) {
    auto answer = sign_up(dir.store(), site.url(), c.form);
    if (!c.field) {
      // The message is evaluated only when the check fails, so `error()` is not read from a
      // successful result.
      EXPECT_TRUE(answer) << c.form.username << ": " << answer.error().error;
    } else {
      ASSERT_FALSE(answer) << c.form.username;
      EXPECT_EQ(answer.error().field, c.field) << c.form.username << ": " << answer.error().error;
    }
  }
}

TEST(DevSite, SignInTakesTheNameOrTheEmail) {
  Site site;
  TempDir dir;
  ASSERT_TRUE(sign_up(dir.store(), site.url(), kAnn));
  EXPECT_TRUE(sign_in(dir.store(), site.url(), {"Ann_1", "p4ssword"}));
  EXPECT_TRUE(sign_in(dir.store(), site.url(), {"ann@EXAMPLE.org", "p4ssword"}));
  // The first password differs from the right one in case alone: the login ignores case, the
  // password does not. An unknown name is blamed on the same field as a wrong password.
  for (const web::SignInForm& wrong :
       {web::SignInForm{"ann_1", "P4ssword"}, web::SignInForm{"nobody", "p4ssword"},
        web::SignInForm{"", ""}}) {
    auto refused = sign_in(dir.store(), site.url(), wrong);
    ASSERT_FALSE(refused) << wrong.login;
    EXPECT_EQ(refused.error().field, "password");
  }
}

TEST(DevSite, TokensLastThirtyDaysAndAreRenewedOnConfirmation) {
  Site site;
  TempDir dir;
  // The expiry is set at some second during the sign-up, so readings on both sides bracket it: 30
  // days, or 2,592,000 seconds, after a moment between the two.
  const std::uint64_t before = platform::now_seconds();
  ASSERT_TRUE(sign_up(dir.store(), site.url(), kAnn));
  const std::uint64_t after = platform::now_seconds();
  const Signed first = load_sessions(dir.store()).at(site.url());
  EXPECT_GE(first.expires, before + 30 * 24 * 3600);
  EXPECT_LE(first.expires, after + 30 * 24 * 3600);
  EXPECT_EQ(first.token.size(), 64u);

  auto renewed = web::confirm_session(site.url(), first.token);
  ASSERT_TRUE(renewed) << renewed.error().error;
  EXPECT_NE(renewed->token, first.token);
  EXPECT_EQ(renewed->account, (Account{kAnn.username, kAnn.email}));
  // The old token stays good until it expires, so two checks at once both pass.
  EXPECT_TRUE(web::confirm_session(site.url(), first.token));
  EXPECT_TRUE(web::confirm_session(site.url(), renewed->token));

  // Besides the empty token, one of 65 characters and one of 63: a token that merely contains the
  // real one, or is part of it, must not pass.
  for (const std::string& bad : {std::string(), first.token + "0", first.token.substr(1)}) {
    auto refused = web::confirm_session(site.url(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Failure{"This session has ended. Sign in again.", std::nullopt}));
  }
}

TEST(DevSite, RefusesBodiesItCannotReadWithAnErrorObject) {
  Site site;
  struct Case {
    const char* path;
    const char* body;
    int status;
    // Null where the body is not JSON: then only the start of the answer is compared, as the rest
    // depends on the parse error.
    const char* answer;
  };
  // A missing member and one of the wrong type get the same words. The array is valid JSON without
  // members, so it is answered as if `username` were missing.
  const Case cases[] = {
      {"/api/login", "{", 400, nullptr},
      {"/api/login", R"({"login":"a"})", 400,
       R"({"error":"Send password as text.","field":"password"})"},
      {"/api/register", R"(["a"])", 400,
       R"({"error":"Send username as text.","field":"username"})"},
      {"/api/register", R"({"username":"abc","email":"a@b.c","password":1,"confirm":"x"})", 400,
       R"({"error":"Send password as text.","field":"password"})"},
      {"/api/nothing", "{}", 404, R"({"error":"There is no such page on this site."})"},
  };
  for (const Case& c : cases) {
    const http::Response answer = post(site, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Stops here on a failed request, before the checks below dereference the body.
    ASSERT_TRUE(answer.body) << c.body;
    if (c.answer)
      EXPECT_EQ(*answer.body, c.answer);
    else
      EXPECT_TRUE(answer.body->starts_with(R"({"error":"The request is not JSON: )"))
          << *answer.body;
  }
}

TEST(DevSite, KeepsItsAccountsInAPrivateFileWithoutSecrets) {
  TempDir dir;
  const fs::path file = dir.path() / "accounts.json";
  std::string token;
  {
    // The inner scope destroys this site before the file is examined and a second one starts on
    // it.
    devsite::DevSite site(file);
    ASSERT_TRUE(site.start());
    ASSERT_TRUE(sign_up(dir.store(), site.url(), kAnn));
    token = load_sessions(dir.store()).at(site.url()).token;
  }
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string text = read_text_file(file);
  EXPECT_EQ(text.find(kAnn.password), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);

  // Shares only the file's path with the first site, so the accepted token, the accepted password
  // and the refused repeat sign-up all rest on what was saved.
  devsite::DevSite again(file);
  ASSERT_TRUE(again.start());
  EXPECT_TRUE(web::confirm_session(again.url(), token));
  EXPECT_TRUE(sign_in(dir.store(), again.url(), {kAnn.email, kAnn.password}));
  EXPECT_FALSE(sign_up(dir.store(), again.url(), kAnn));
}

TEST(DevSite, AnUnusableAccountsFileStopsTheStart) {
  TempDir dir;
  const fs::path file = dir.path() / "accounts.json";
  // Well-formed JSON whose one grant lacks `expires`; the expected error leads from the file
  // through `grants` and `x` to that member.
  write_text_file(file, R"({"members":[],"grants":{"x":{"username":"a"}}})");
  devsite::DevSite site(file);
  auto started = site.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), file.string() + ": grants: x: missing field `expires`");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(DevSite, ABusyPortIsRefusedRatherThanShared) {
  testing::Site first;
  devsite::DevSite second;
  // `first` is still alive here and holds its port, so the second start must fail.
  EXPECT_FALSE(second.start(first.port()));
}

}  // namespace
}  // namespace velmora
