// The WinHTTP client against a velmora-devsite that scripts/test-windows runs on the Linux side
// (Wine programs reach its loopback address), named by VELMORA_TEST_SITE; its bucket holds
// game/blob.bin, 1 MiB + 5 bytes of 'v', beside a small game client.
#include "http.hpp"
#include "json.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Builds a GET with no body for http::send, which the tests use when they care only for the
// status, the body or the error. Each header is one whole "Name: value" line.
http::Request get(std::string url, std::vector<std::string> headers = {}) {
  return {.method = http::Method::get,
          .url = std::move(url),
          .headers = std::move(headers),
          .body = {},
          .redirects = http::Redirects::same_origin};
}

std::string site() { return testing::test_site(); }

class Http : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to build its
  // URLs from an empty site.
  void SetUp() override {
    ASSERT_FALSE(site().empty()) << "VELMORA_TEST_SITE names no site (run scripts/test-windows)";
  }
};

TEST_F(Http, PostsTheBodyAndKeepsTheWholeAnswer) {
  // Only a letter and digits, so the name can be pasted into the JSON body below without escaping.
  const std::string name = "w" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                           std::to_string(std::rand() % 100000);
  const auto answer =
      http::send({.method = http::Method::post,
                  .url = site() + "/api/register",
                  .headers = {"Content-Type: application/json"},
                  .body = R"({"username":")" + name + R"(","email":")" + name +
                          R"(@example.org","password":"p4ssword","confirm":"p4ssword"})",
                  .redirects = http::Redirects::same_origin});
  ASSERT_TRUE(answer) << answer.error();
  // Integer division takes any status from 200 to 299 as success: 201 / 100 is 2.
  EXPECT_EQ(answer->status / 100, 2);
  ASSERT_TRUE(answer->body) << answer->body.error();
  auto json = parse_json(*answer->body);
  ASSERT_TRUE(json) << *answer->body;
  EXPECT_TRUE(json->contains("token")) << *answer->body;

  // The token just given is sent back as a header and accepted.
  const std::string token = (*json)["token"].get<std::string>();
  const auto me = http::send({.method = http::Method::get,
                              .url = site() + "/api/me",
                              .headers = {"Authorization: Bearer " + token},
                              .body = {},
                              .redirects = http::Redirects::same_origin});
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
}

TEST_F(Http, AFailingStatusStillGivesItsBody) {
  const auto me = http::send(get(site() + "/api/me", {"Authorization: Bearer nobody"}));
  // A refusal by the site is still an answer: the outer result fails only when no answer came, so
  // a 401 passes here and shows in the status.
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 401);
  ASSERT_TRUE(me->body);
  EXPECT_NE(me->body->find("\"error\""), std::string::npos) << *me->body;
}

TEST_F(Http, ABodyOverTheLimitIsAnErrorOfTheBody) {
  // The blob has 1,048,581 bytes, far over this limit. The head has come by then, so the answer
  // and its 200 stand and only the body holds the error.
  const auto answer = http::send(get(site() + "/bucket/game/blob.bin"), {.max_body = 1000});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  ASSERT_FALSE(answer->body);
  EXPECT_EQ(answer->body.error(), "the answer is longer than 1000 bytes");
}

TEST_F(Http, StreamsTheBodyAfterTheHead) {
  long heard_status = 0;
  std::optional<std::string> heard_etag;
  std::size_t pieces = 0;
  Sha256 digest;
  std::size_t size = 0;
  const auto streamed = http::get_stream(
      site() + "/bucket/game/blob.bin", {},
      [&](const http::Head& head) {
        heard_status = head.status;
        // HTTP field names ignore case, so the lookup must find the field however the site spells
        // it.
        heard_etag = head.field("ETAG");
        // Accepts the head only if no piece came before it; otherwise the transfer is declined and
        // the check of the body below fails.
        return pieces == 0;
      },
      [&](std::string_view chunk) {
        ++pieces;
        EXPECT_NE(heard_status, 0);
        digest.add(chunk);
        size += chunk.size();
        return true;
      });
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_TRUE(streamed->body) << streamed->body.error();
  // 1,048,576 + 5 bytes: an odd size, so pieces of any even length leave a shorter last one, which
  // must not be lost.
  EXPECT_EQ(size, (1u << 20) + 5);
  const std::string sha256 = sha256_hex(std::string((1u << 20) + 5, 'v'));
  EXPECT_EQ(digest.hex(), sha256);
  // The site's ETag is the SHA-256 in quotes. A missing field leaves the optional empty, which
  // fails here too.
  EXPECT_EQ(heard_etag, "\"" + sha256 + "\"");
}

TEST_F(Http, SinksThatDeclineStopTheTransfer) {
  std::size_t chunks = 0;
  const auto no_head = http::get_stream(
      site() + "/bucket/game/blob.bin", {}, [](const http::Head&) { return false; },
      [&](std::string_view) { return ++chunks, true; });
  // Declining the head is no failure to connect: the outer result holds, the body carries the
  // error, and no piece is handed over.
  ASSERT_TRUE(no_head) << no_head.error();
  EXPECT_FALSE(no_head->body);
  EXPECT_EQ(chunks, 0u);

  // With no head sink the transfer goes straight to the body. The count is still 0 here, so 1 at
  // the end means that nothing followed the declined piece.
  const auto no_body = http::get_stream(site() + "/bucket/game/blob.bin", {}, {},
                                        [&](std::string_view) { return ++chunks, false; });
  ASSERT_TRUE(no_body) << no_body.error();
  EXPECT_FALSE(no_body->body);
  EXPECT_EQ(chunks, 1u);
}

// A Cancel ends a request that waits on WinHTTP's blocking calls as it does one between pieces:
// asked before it starts, nothing goes out; asked from another thread while the body comes in,
// the transfer ends there.
TEST_F(Http, TheStopEndsARequest) {
  std::stop_source before;
  before.request_stop();
  const auto refused =
      http::get_stream(site() + "/bucket/game/blob.bin", {}, {},
                       [](std::string_view) { return true; }, {.stop = before.get_token()});
  // Stopped before any head, there is no answer to hold a body error, so the outer result itself
  // fails.
  ASSERT_FALSE(refused);

  std::stop_source during;
  std::size_t pieces = 0;
  // Declared after the stop source it refers to, so it is destroyed, and joined, first.
  std::jthread cancel;
  const auto stopped = http::get_stream(site() + "/bucket/game/blob.bin", {}, {},
                                        [&](std::string_view) {
                                          // Only the first piece starts the thread; the sink
                                          // accepts every piece, so nothing but the stop can end
                                          // the transfer early.
                                          if (pieces++ == 0)
                                            cancel = std::jthread([&] { during.request_stop(); });
                                          // Holds up each piece so that the stop is asked for
                                          // while much of the body is still to come.
                                          Sleep(50);
                                          return true;
                                        },
                                        {.stop = during.get_token()});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->body);
}

TEST_F(Http, RequestsThatCannotGoOutAreErrors) {
  // Sent as it stands, this one entry would become two header fields.
  const auto broken = http::send(get(site() + "/api/me", {"X-A: 1\r\nX-B: 2"}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "a request header holds a line break");

  // In turn: nothing at all, no scheme, a scheme other than HTTP, and no host.
  for (const std::string url : {"", "127.0.0.1/api/me", "ftp://127.0.0.1/", "http://"}) {
    const auto relative = http::send(get(url));
    EXPECT_FALSE(relative) << url;
  }
  // Port 1 on the loopback address: nothing listens there.
  const auto closed = http::send(get("http://127.0.0.1:1/api/me"));
  ASSERT_FALSE(closed);
  // Compared whole, so the error is the bare reason, with no URL or error number around it.
  EXPECT_EQ(closed.error(), "A connection with the server could not be established");
}

}  // namespace
}  // namespace velmora
