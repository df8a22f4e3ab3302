// The HTTP client against the local accounts site: what is sent, redirects, and where a failure
// falls, before the answer head (no answer) or after it (the body).
#include "http.hpp"
#include "http_system.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace velmora {
namespace {

using testing::closed_url;
using testing::Site;

// Each test gives one or two local sites their answers, sends a real request through http::send or
// http::get_stream, and then checks both the result and what the sites recorded. A result has two
// layers. The outer one fails when no final answer was had, and its body fails on its own when the
// head came but the bytes did not all follow. So the tests assert the outer result before they
// read the status or the body. A site must know its paths before the request goes out.
const http::Limits kImpatient{.connect = std::chrono::seconds(1), .stall = std::chrono::seconds(1)};

// Names no redirect policy, so a test that uses this alone runs with the request's default; tests
// that depend on the policy set it afterwards.
http::Request get(const std::string& url) {
  return {.method = http::Method::get, .url = url, .headers = {}, .body = {}};
}

TEST(Http, SendsTheUrlHeadersAndBodyAsGiven) {
  Site site;
  // The doubled slash and the dot segment must arrive untouched. A client that tidied the path
  // would ask for //a/b and miss this answer.
  site.answer("//a/./b", 201, "made");
  auto answer = http::send({.method = http::Method::post,
                            .url = site.url() + "//a/./b",
                            .headers = {"Content-Type: text/odd", "Authorization: Bearer t"},
                            .body = "body \"as\" typed"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "made");
  const auto received = site.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "//a/./b");
  EXPECT_EQ(received[0].content_type, "text/odd");
  EXPECT_EQ(received[0].authorization, "Bearer t");
  EXPECT_EQ(received[0].body, "body \"as\" typed");
}

TEST(Http, FollowsRedirectsAndGivesOnlyTheFinalAnswer) {
  Site site;
  site.redirect("/first", "/second");
  // One hop has a relative target and the next an absolute one, so both forms must be resolved.
  // The 404 at the end is still an answer, not a failure.
  site.redirect("/second", site.url() + "/last");
  site.answer("/last", 404, "gone");
  auto answer = http::send(get(site.url() + "/first"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "gone");
  EXPECT_EQ(site.received().size(), 3u);
}

TEST(Http, FailuresBeforeTheAnswerHeadAreTheClientsDescription) {
  Site site;
  site.redirect("/loop", "/loop");
  site.redirect("/away", closed_url() + "/x");
  site.hold("/silent");
  struct Case {
    std::string url;
    std::string error;
  };
  // The explicit length of 19 keeps the zero byte inside the string: 16 characters of address, the
  // zero, then /x. Built from the literal alone, the string would end at the zero and be a good
  // URL.
  const Case cases[] = {
      {"", "Bad scheme"},
      {"127.0.0.1:5031/api/me", "Unsupported URL scheme"},
      {"/api/me", "Bad scheme"},
      {std::string("http://127.0.0.1\0/x", 19), "Malformed input to a URL function"},
      {"ftp://127.0.0.1/x", "Protocol \"ftp\" not supported or disabled in libcurl"},
      {site.url() + "/loop", "Maximum (10) redirects followed"},
      // A followed redirect whose target cannot be reached is no answer at all.
      {site.url() + "/away", "Failed to connect to 127.0.0.1 port"},
      {site.url() + "/silent",
       "Operation too slow. Less than 1 bytes/sec transferred the last 1 "
       "seconds"},
  };
  for (const Case& c : cases) {
    http::Request request = get(c.url);
    // Lets /away go on to the closed address, so the failure seen is that of the connection and
    // not a refusal to leave the origin.
    request.redirects = http::Redirects::any_origin;
    auto answer = http::send(request, kImpatient);
    ASSERT_FALSE(answer) << c.url;
    // Only the start is compared, because the rest of a message can vary with the run, as the port
    // number does.
    EXPECT_TRUE(answer.error().starts_with(c.error)) << c.url << ": " << answer.error();
    EXPECT_EQ(answer.error().find('\n'), std::string::npos) << answer.error();
  }
  // /loop costs 11 requests, the first one and the ten redirects followed; /away and /silent cost
  // one each. The malformed and unsupported URLs add nothing to the count.
  EXPECT_EQ(site.received().size(), 11u + 1 + 1);
}

TEST(Http, ARedirectLeavesTheOriginOnlyWhenTheRequestAllowsIt) {
  Site site;
  Site other;
  other.answer("/landing", 200, "elsewhere");
  site.redirect("/away", other.url() + "/landing");
  site.redirect("/home", site.url().replace(0, 4, "HTTP") + "/landing");  // same origin, other case
  site.answer("/landing", 200, "home");
  struct Case {
    const char* path;
    http::Redirects redirects;
    std::expected<std::string, std::string> body;
  };
  // The message names the scheme, host and port of the refused target but leaves out its path,
  // /landing. The two sites differ only in port, which is enough to make them different origins.
  const std::string refused =
      "a redirect to another site (http://127.0.0.1:" + std::to_string(other.port()) +
      ") was refused";
  const Case cases[] = {
      {"/away", http::Redirects::same_origin, std::unexpected(refused)},
      {"/away", http::Redirects::any_origin, "elsewhere"},
      {"/home", http::Redirects::same_origin, "home"},
  };
  for (const Case& c : cases) {
    http::Request request = get(site.url() + c.path);
    request.method = http::Method::post;
    request.body = "password=secret";
    request.redirects = c.redirects;
    auto answer = http::send(request);
    // A refused redirect leaves no final answer, so the expected error is compared with the outer
    // result and not with a body.
    if (c.body) {
      ASSERT_TRUE(answer) << c.path << ": " << answer.error();
      EXPECT_EQ(answer->body, c.body) << c.path;
    } else {
      EXPECT_EQ(answer, std::unexpected(c.body.error())) << c.path;
    }
  }
  // Only the request that was allowed to leave reached the other site.
  ASSERT_EQ(other.received().size(), 1u);
  // The body came along too, so following the redirect did not turn the post into an empty get.
  EXPECT_EQ(other.received()[0].body, "password=secret");
}

TEST(Http, AnAnswerLongerThanTheLimitIsAFailureOfItsBody) {
  Site site;
  // The limit is inclusive: 100,001 bytes is one too many, while exactly 100,000 still fits. The
  // longer answer keeps its head, and only its body becomes the error.
  site.answer("/big", 200, std::string(100'001, 'x'));
  site.answer("/fits", 200, std::string(100'000, 'x'));
  const http::Limits capped{.max_body = 100'000};
  const auto big = http::send(get(site.url() + "/big"), capped);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->body, std::unexpected("the answer is longer than 100000 bytes"));
  const auto fits = http::send(get(site.url() + "/fits"), capped);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body->size(), 100'000u);
}

TEST(Http, AHeaderWithALineBreakIsNeverSent) {
  Site site;
  http::Request request = get(site.url() + "/api/me");
  request.headers = {"Authorization: Bearer t\r\nX-Injected: yes"};
  // The whole request is refused; it does not go out with the bad header dropped or cut at the
  // break.
  EXPECT_EQ(http::send(request), std::unexpected("a request header holds a line break"));
  EXPECT_TRUE(site.received().empty());
}

TEST(Http, ABodyCutShortIsAFailureOfTheAnswer) {
  Site site;
  site.cut("/cut", 401);
  site.redirect("/moved", "/cut");
  // The second path reaches the same cut answer through a redirect, so the status must be the
  // final 401 and not that of the redirect.
  for (const char* path : {"/cut", "/moved"}) {
    auto answer = http::send(get(site.url() + path));
    ASSERT_TRUE(answer) << path << ": " << answer.error();
    EXPECT_EQ(answer->status, 401) << path;
    ASSERT_FALSE(answer->body) << path;
    EXPECT_EQ(answer->body.error(), "transfer closed with 54 bytes remaining to read");
  }
}

TEST(Http, StreamsTheBodyInPiecesAndStopsWhenAsked) {
  Site site;
  const std::string big(2 * http::system::kStreamPiece + 5, 'v');  // three pieces at least
  site.answer("/big", 200, big, "application/octet-stream");

  std::vector<std::string> chunks;
  auto whole = http::get_stream(site.url() + "/big", {}, {}, [&](std::string_view chunk) {
    // Copies the bytes, since a string_view owns none and they are compared only after the call
    // has returned.
    chunks.emplace_back(chunk);
    return true;
  });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  // The bytes went to the callback, so here the body only says whether the stream ran to its end.
  EXPECT_TRUE(whole->body);
  EXPECT_GT(chunks.size(), 1u);
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, big);

  int pieces = 0;
  auto stopped = http::get_stream(site.url() + "/big", {}, {}, [&](std::string_view) {
    ++pieces;
    return false;
  });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, 200);
  // Returning false fails the body but not the answer: the status stays readable, and the callback
  // is not called again.
  EXPECT_FALSE(stopped->body);
  EXPECT_EQ(pieces, 1);
}

TEST(Http, TheHeadHeardIsTheFinalAnswersAlone) {
  Site site;
  site.answer("/big", 200, "bytes", "application/octet-stream");
  site.redirect("/there", "/big", 302);
  std::optional<http::Head> heard;
  // The comma stores the head first and then gives true as the callback's result.
  auto streamed = http::get_stream(
      site.url() + "/there", {}, [&](const http::Head& head) { return heard = head, true; },
      [](std::string_view) { return true; });
  ASSERT_TRUE(streamed) << streamed.error();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->status, 200);
  EXPECT_EQ(heard->field("CONTENT-type"), "application/octet-stream");
  EXPECT_EQ(heard->field("Location"), std::nullopt);  // the redirect's, not the answer's
}

TEST(Http, HeadFieldsAreReadFromTheirLines) {
  // The first colon ends the name, so "a: b" survives as a value. Spaces and tabs around the value
  // go, those inside it stay, and a bare newline ends a line as well. An empty value is still a
  // field, unlike a line with no name, no colon or a longer name.
  const struct {
    std::string_view line;
    std::optional<std::string> value;  // of the field "X-Name"
  } cases[] = {
      {"X-Name: value\r\n", "value"},
      {"x-name:\t spaced  out \t\r\n", "spaced  out"},
      {"X-Name:\r\n", ""},
      {"X-Name: a: b\n", "a: b"},
      {": value\r\n", std::nullopt},
      {"X-Name value\r\n", std::nullopt},
      {"X-Names: value\r\n", std::nullopt},
  };
  for (const auto& [line, value] : cases) {
    // A fresh head for each row, so that no field of an earlier line can answer for this one.
    http::Head head;
    head.add_line(line);
    EXPECT_EQ(head.field("X-Name"), value) << line;
  }
}

}  // namespace
}  // namespace velmora
