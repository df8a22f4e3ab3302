// The devsite's bucket answers as Amazon S3 does for an anonymous bucket, over real HTTP.
#include "devsite.hpp"
#include "http.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// SHA-256 digests in lower-case hex of contents the tests write. The site lists them as ETags, and
// because they stand here as constants the listing is not checked against the sha256_hex of the
// program itself.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHelloDigest =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Published test vectors: a million 'a's, and a 448-bit message.
constexpr const char* kMillionDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
// 448 bits are 56 bytes, the Size the listing must show. SHA-256 adds a marker byte and an 8-byte
// length, and 56 + 1 + 8 = 65 no longer fits one 64-byte block, so the padding runs into a second
// one.
constexpr const char* k448BitMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr const char* k448BitDigest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

// A request that gets no answer comes back as status 0 with the error in the body, so a test can
// compare the status at once. The body is itself an expected: status 200 with no body value means
// the head came but the body did not arrive whole.
http::Response get(const std::string& url) {
  http::Request request;
  request.url = url;
  auto answer = http::send(request);
  if (!answer) return {.status = 0, .body = std::unexpected(answer.error())};
  return *answer;
}

// The folder with the default key prefix and page size.
devsite::BucketOptions bucket_of(const fs::path& folder) {
  // The tests that use these defaults count on keys that begin with "game/" and on MaxKeys 1000.
  devsite::BucketOptions options;
  options.folder = folder;
  return options;
}

// Everything but the unreserved characters, as a careful client writes a query or path part.
std::string percent_encoded(std::string_view text) {
  // Works byte by byte, so a character of several UTF-8 bytes gives several escapes, and '/' is
  // escaped as well: "g/é" becomes "g%2F%C3%A9".
  std::string encoded;
  for (const char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
      encoded += ch;
    } else {
      // Room for '%', two hex digits and the closing zero. The cast to unsigned char below keeps a
      // byte over 0x7F from turning negative and printing as eight digits.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(ch));
      encoded += escape;
    }
  }
  return encoded;
}

// The texts of every <name> element, in order.
std::vector<std::string> texts(const std::string& xml, const std::string& name) {
  // The '>' is part of what is searched for, so asking for "Key" does not match <KeyCount>. An
  // element with attributes is not found.
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  std::vector<std::string> found;
  for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    // The text is taken as it stands in the XML, entities and all, so callers compare with "&amp;"
    // and "&quot;" rather than with the plain characters. An element that is never closed ends the
    // search.
    at += open.size();
    const auto end = xml.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(xml.substr(at, end - at));
    at = end;
  }
  return found;
}

// For an element that must stand exactly once. When it is absent or repeated the result is a
// marker such as "<Code not once>", which matches no expected value and names the element in the
// failure message.
std::string text(const std::string& xml, const std::string& name) {
  const auto found = texts(xml, name);
  return found.size() == 1 ? found[0] : "<" + name + " not once>";
}

// The page's XML; a failed test when the listing is refused.
std::string list(const Site& site, const std::string& query) {
  // The query is appended after a first parameter, so it must be empty or begin with '&'. A
  // refusal is recorded without stopping the test, and a body that failed turns into an empty text
  // in which texts() finds nothing.
  const http::Response answer = get(site.bucket_url() + "?list-type=2" + query);
  EXPECT_EQ(answer.status, 200) << query;
  return answer.body.value_or("");
}

// An object's answer as a client that reads the head's fields sees it, with the body bytes that
// came before the answer ended or its connection broke.
struct Fetched {
  // Stays 0 when the connection ends before a head arrives.
  int status = 0;
  std::string content_range;
  std::string etag;
  std::string accept_ranges;
  std::string body;
  bool complete = false;  // the whole body the head promised arrived
};

// Goes to httplib directly instead of through http::send, whose answer holds either a whole body
// or an error. The first callback takes the fields once the head is in, the second collects the
// body piece by piece, so the bytes before a break are kept. Both return true, as false would make
// httplib cancel the request.
Fetched fetch(const Site& site, const std::string& key, const httplib::Headers& headers = {}) {
  httplib::Client client(site.url());
  Fetched fetched;
  const auto result = client.Get(
      "/bucket/" + key, headers,
      [&](const httplib::Response& head) {
        fetched.status = head.status;
        fetched.content_range = head.get_header_value("Content-Range");
        fetched.etag = head.get_header_value("ETag");
        fetched.accept_ranges = head.get_header_value("Accept-Ranges");
        return true;
      },
      [&](const char* data, std::size_t length) {
        fetched.body.append(data, length);
        return true;
      });
  // False when the transfer failed, for instance when fewer bytes came than the head promised. It
  // says nothing of the status: a 404 or 416 that arrives whole is complete too.
  fetched.complete = static_cast<bool>(result);
  return fetched;
}

// Bytes that differ from their neighbours, so that a wrong offset shows.
std::string patterned(std::size_t size) {
  // Neighbours differ by 7 modulo 251, and the pattern repeats after 251 bytes. As 251 is an odd
  // prime, a shift by a power of two, such as a usual buffer size, never lands on equal bytes.
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(i * 7 % 251);
  return bytes;
}

void write_file_at(const fs::path& file, const std::string& bytes,
                   std::chrono::sys_time<std::chrono::milliseconds> modified) {
  // The time is set after the writing, because writing the file would set it to now.
  write_text_file(file, bytes);
  fs::last_write_time(file, std::chrono::file_clock::from_sys(modified));
}

TEST(BucketSite, TheClientAnswerNamesTheBucketOncePublished) {
  Site site;
  TempDir dir;
  write_text_file(dir.path() / "files" / "a", "abc");
  const http::Response before = get(site.url() + "/api/client");
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, R"({"error":"There is no such page on this site."})");
  EXPECT_EQ(get(site.bucket_url() + "?list-type=2").status, 404);

  // The quotes in the prefix check the JSON escaping: the key prefix builds/"v1"/ must come back
  // with a backslash before each quote. Before this call both the client answer and the listing
  // are 404.
  ASSERT_TRUE(
      site.publish({.folder = dir.path() / "files", .prefix = "builds/\"v1\"/", .page_size = 10}));
  EXPECT_EQ(site.bucket_url(), site.url() + "/bucket");
  const http::Response after = get(site.url() + "/api/client");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"url":")" + site.url() + R"(/bucket","game":"builds/\"v1\"/"})");
}

TEST(BucketSite, ListsObjectsInByteOrderEscapedWithTheirDigestsAndSizes) {
  using namespace std::chrono;
  Site site;
  TempDir dir;
  const fs::path files = dir.path() / "files";
  // The quarter second shows that the listing keeps milliseconds: it must appear as 07:08:09.250Z.
  const auto modified = sys_days{2024y / May / 6} + 7h + 8min + 9s + 250ms;
  write_file_at(files / "a.txt", "abc", modified);
  write_file_at(files / "Z.txt", "", modified);
  write_file_at(files / "b million", std::string(1'000'000, 'a'), modified);
  write_file_at(files / "x" / "A&<'\">.bin", "hello", modified);
  write_file_at(files / "x" / "\u00e9.dat", k448BitMessage, modified);
  ASSERT_TRUE(site.publish(bucket_of(files)));

  // Compares the whole document, so the order of the elements, the namespace and the escaping of
  // all five special XML characters are fixed here. The tests after it look only at single
  // elements.
  EXPECT_EQ(list(site, "&prefix=game%2Fx%2F"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Name>bucket</Name><Prefix>game/x/</Prefix><KeyCount>2</KeyCount>"
            "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
            "<Contents><Key>game/x/A&amp;&lt;&apos;&quot;&gt;.bin</Key>"
            "<LastModified>2024-05-06T07:08:09.250Z</LastModified>"
            "<ETag>&quot;" +
                std::string(kHelloDigest) +
                "&quot;</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>"
                "<Contents><Key>game/x/\u00e9.dat</Key>"
                "<LastModified>2024-05-06T07:08:09.250Z</LastModified>"
                "<ETag>&quot;" +
                k448BitDigest +
                "&quot;</ETag><Size>56</Size><StorageClass>STANDARD</StorageClass></Contents>"
                "</ListBucketResult>");

  // Byte order, not alphabetical order: 'Z' (0x5A) comes before 'a' (0x61), and 'A' before the
  // first byte of "é" (0xC3). The keys are written in their escaped form because texts() does not
  // undo entities.
  const std::vector<std::string> all = {"game/Z.txt", "game/a.txt", "game/b million",
                                        "game/x/A&amp;&lt;&apos;&quot;&gt;.bin",
                                        "game/x/\u00e9.dat"};
  const std::string whole = list(site, "");
  EXPECT_EQ(texts(whole, "Key"), all);
  EXPECT_EQ(texts(whole, "ETag"),
            (std::vector<std::string>{"&quot;" + std::string(kEmptyDigest) + "&quot;",
                                      "&quot;" + std::string(kAbcDigest) + "&quot;",
                                      "&quot;" + std::string(kMillionDigest) + "&quot;",
                                      "&quot;" + std::string(kHelloDigest) + "&quot;",
                                      "&quot;" + std::string(k448BitDigest) + "&quot;"}));
  EXPECT_EQ(texts(whole, "Size"), (std::vector<std::string>{"0", "3", "1000000", "5", "56"}));

  // The prefix arrives percent-encoded and is matched decoded.
  const std::map<std::string, std::vector<std::string>> by_prefix = {
      {"game/", all},
      {"game/b m", {"game/b million"}},
      {"game/x/\u00e9", {"game/x/\u00e9.dat"}},
      {"game/x/A&", {"game/x/A&amp;&lt;&apos;&quot;&gt;.bin"}},
      {"game/a.txt/", {}},
      {"Game/", {}},
  };
  // A prefix is a plain run of bytes, not a folder: it may end inside a name ("game/b m"), a slash
  // after a file's name matches nothing, and case counts. A prefix without matches is still a 200
  // answer, with KeyCount 0.
  for (const auto& [prefix, keys] : by_prefix) {
    const std::string page = list(site, "&prefix=" + percent_encoded(prefix));
    EXPECT_EQ(texts(page, "Key"), keys) << prefix;
    EXPECT_EQ(text(page, "KeyCount"), std::to_string(keys.size())) << prefix;
    EXPECT_EQ(text(page, "IsTruncated"), "false") << prefix;
  }

  // Changed files show once published again.
  write_text_file(files / "a.txt", "hello");
  write_text_file(files / "c", "");
  ASSERT_TRUE(site.publish(bucket_of(files)));
  const std::string again = list(site, "&prefix=game%2F");
  // The places follow from byte order: Z.txt is 0, a.txt 1, "b million" 2, and the new c comes at
  // 3, ahead of everything under x/.
  EXPECT_EQ(texts(again, "Key")[1], "game/a.txt");
  EXPECT_EQ(texts(again, "ETag")[1], "&quot;" + std::string(kHelloDigest) + "&quot;");
  EXPECT_EQ(texts(again, "Size")[1], "5");
  EXPECT_EQ(texts(again, "Key")[3], "game/c");
}

TEST(BucketSite, PagesFollowTheContinuationTokenUntilTheListingEnds) {
  Site site;
  TempDir dir;
  // With the file below that makes six keys for pages of two. "g/also/6" comes last, since 'a'
  // sorts after the digits.
  for (const char* name : {"1", "2", "3", "4", "5"}) write_text_file(dir.path() / name, name);
  write_text_file(dir.path() / "also" / "6", "6");
  ASSERT_TRUE(site.publish({.folder = dir.path(), .prefix = "g/", .page_size = 2}));

  std::vector<std::string> keys;
  std::vector<std::size_t> page_sizes;
  std::optional<std::string> token;
  // Three pages are expected; the bound keeps a site that goes on handing out tokens from hanging
  // the test.
  for (int page = 0; page < 10; ++page) {
    const std::string xml =
        list(site, "&prefix=g%2F" +
                       (token ? "&continuation-token=" + percent_encoded(*token) : std::string()));
    const auto listed = texts(xml, "Key");
    keys.insert(keys.end(), listed.begin(), listed.end());
    page_sizes.push_back(listed.size());
    EXPECT_EQ(text(xml, "KeyCount"), std::to_string(listed.size()));
    EXPECT_EQ(text(xml, "MaxKeys"), "2");
    // A page names the token it was asked with, and the first page, asked without one, has no such
    // element.
    EXPECT_EQ(texts(xml, "ContinuationToken"),
              token ? std::vector<std::string>{*token} : std::vector<std::string>{});
    // The six keys fill the third page exactly, so a full page alone must not count as truncated.
    // A site that judged by the page's size would give a fourth, empty page, which page_sizes
    // would show.
    if (text(xml, "IsTruncated") != "true") {
      EXPECT_EQ(text(xml, "IsTruncated"), "false");
      EXPECT_TRUE(texts(xml, "NextContinuationToken").empty());
      break;
    }
    token = text(xml, "NextContinuationToken");
    // Only a client that percent-encodes the token gets the next page.
    EXPECT_NE(token->find_first_of("+/="), std::string::npos) << *token;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"g/1", "g/2", "g/3", "g/4", "g/5", "g/also/6"}));
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{2, 2, 2}));
}

TEST(BucketSite, RefusesWhatS3WouldRefuseWithAnErrorDocument) {
  Site site;
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_text_file(dir.path() / name, name);
  ASSERT_TRUE(site.publish({.folder = dir.path(), .prefix = "game/", .page_size = 1}));
  // With one key to a page the first page holds game/a and leaves two more, so a token is given
  // out.
  const std::string token = text(list(site, "&prefix=game%2F"), "NextContinuationToken");
  struct Case {
    std::string path;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"/bucket", 400, "InvalidArgument"},
      {"/bucket?list-type=1&prefix=game%2F", 400, "InvalidArgument"},
      {"/bucket?list-type=2&continuation-token=garbage", 400, "InvalidArgument"},
      {"/bucket?list-type=2&continuation-token=" + percent_encoded(token + "AAAA"), 400,
       "InvalidArgument"},
      // '+' in a query is a space: the token as it stands is not the one given out.
      {"/bucket?list-type=2&prefix=game%2F&continuation-token=" + token, 400, "InvalidArgument"},
      // A token belongs to the listing of its prefix.
      {"/bucket?list-type=2&prefix=game%2Fb&continuation-token=" + percent_encoded(token), 400,
       "InvalidArgument"},
      {"/bucket/game/d", 404, "NoSuchKey"},
      {"/bucket/game/", 404, "NoSuchKey"},
      {"/bucket/a", 404, "NoSuchKey"},
  };
  // Each refusal must carry an XML error document besides its status. The body is asserted before
  // it is read, because the checks after it dereference it.
  for (const Case& c : cases) {
    const http::Response answer = get(site.url() + c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    ASSERT_TRUE(answer.body) << c.path;
    EXPECT_TRUE(answer.body->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>"))
        << *answer.body;
    EXPECT_EQ(text(*answer.body, "Code"), c.code) << c.path;
  }

  // The path's fault knobs reach the listing, whatever its query.
  site.answer("/bucket", 403, "<html>no</html>", "text/html");
  const http::Response faked = get(site.bucket_url() + "?list-type=2&prefix=game%2F");
  EXPECT_EQ(faked.status, 403);
  EXPECT_EQ(faked.body, "<html>no</html>");
}

TEST(BucketSite, ServesAnObjectsBytesAtItsPercentEncodedKey) {
  Site site;
  TempDir dir;
  std::string bytes;
  // 7 and 256 have no common factor, so every byte value occurs, zeros and line ends included.
  // Anything that treated the body as text would show.
  for (std::size_t i = 0; i < 700'000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const std::string name = "a b&\u00e9+.bin";
  write_text_file(dir.path() / "sub" / name, bytes);
  write_text_file(dir.path() / "empty", "");
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));

  EXPECT_EQ(texts(list(site, ""), "Key"),
            (std::vector<std::string>{"game/empty", "game/sub/a b&amp;\u00e9+.bin"}));
  const http::Response object = get(site.bucket_url() + "/game/sub/" + percent_encoded(name));
  EXPECT_EQ(object.status, 200);
  ASSERT_TRUE(object.body) << object.body.error();
  // Compared inside EXPECT_TRUE, so that a failure prints the size and not 700,000 bytes of binary
  // data.
  EXPECT_TRUE(*object.body == bytes) << object.body->size() << " bytes";

  const http::Response empty = get(site.bucket_url() + "/game/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST(BucketSite, KnobsFalsifyTheListingOrCutTheObjectShort) {
  Site site;
  TempDir dir;
  write_text_file(dir.path() / "a", "abc");
  write_text_file(dir.path() / "b", "hello");
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  // The false ETag still goes through the escaping and is put between quotes like a real one. The
  // two list knobs alter the listing alone: game/a is still served as "abc".
  site.list_etag("game/a", "not\"hex&");
  site.list_size("game/b", 12345);
  site.cut_object("game/b", 2);

  const std::string xml = list(site, "");
  EXPECT_EQ(texts(xml, "ETag"),
            (std::vector<std::string>{"&quot;not&quot;hex&amp;&quot;",
                                      "&quot;" + std::string(kHelloDigest) + "&quot;"}));
  EXPECT_EQ(texts(xml, "Size"), (std::vector<std::string>{"3", "12345"}));

  const http::Response cut = get(site.bucket_url() + "/game/b");
  EXPECT_EQ(cut.status, 200);
  // The head had gone out with status 200 before the cut, so the break can show only as a body
  // that failed.
  EXPECT_FALSE(cut.body);
  EXPECT_EQ(get(site.bucket_url() + "/game/a").body, "abc");

  // Knobs stay through a new publish; the last one for a key counts.
  site.cut_object("game/b", 5);
  // The cut at 5 set just above replaces the one at 2 and equals the length of "hello", so the
  // object arrives whole again, while the false size 12345 outlasts the new publish.
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  EXPECT_EQ(texts(list(site, ""), "Size"), (std::vector<std::string>{"3", "12345"}));
  EXPECT_EQ(get(site.bucket_url() + "/game/b").body, "hello");
}

TEST(BucketSite, AnswersARangeAsS3Does) {
  Site site;
  TempDir dir;
  // Larger than the pieces the site reads, so that a range crosses them.
  const std::string bytes = patterned(700'000);
  write_text_file(dir.path() / "big", bytes);
  write_text_file(dir.path() / "empty", "");
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  // An ETag includes its quotes, and If-Range must match it with them; the bare digest and the
  // weak W/ form below both count as another version.
  const std::string etag = "\"" + sha256_hex(bytes) + "\"";
  struct Case {
    const char* label;
    std::string key;
    std::string range;     // none when empty
    std::string if_range;  // none when empty
    int status;
    std::string content_range;  // none when empty
    // Half-open, while a Range header names its last byte: "bytes=100-299999" is first 100 and end
    // 300,000. The 416 cases leave both at 0, as no bytes of the object are sent.
    std::size_t first = 0;      // of the bytes sent
    std::size_t end = 0;
  };
  // The order of the decisions matters: If-Range is judged before the range. The same
  // "bytes=700000-" gives the whole object under another ETag and 416 under the right one. Several
  // ranges and a suffix range are answered whole with 200.
  const Case cases[] = {
      {"no range", "big", "", "", 200, "", 0, 700'000},
      {"from N", "big", "bytes=300000-", "", 206, "bytes 300000-699999/700000", 300'000, 700'000},
      {"N to M", "big", "bytes=100-299999", "", 206, "bytes 100-299999/700000", 100, 300'000},
      {"the first byte", "big", "bytes=0-0", "", 206, "bytes 0-0/700000", 0, 1},
      {"the last byte", "big", "bytes=699999-", "", 206, "bytes 699999-699999/700000", 699'999,
       700'000},
      {"M past the end", "big", "bytes=699990-800000", "", 206, "bytes 699990-699999/700000",
       699'990, 700'000},
      {"If-Range of the ETag", "big", "bytes=5-", etag, 206, "bytes 5-699999/700000", 5, 700'000},
      {"If-Range of another ETag", "big", "bytes=5-", "\"" + sha256_hex("other") + "\"", 200, "", 0,
       700'000},
      {"If-Range unquoted", "big", "bytes=5-", sha256_hex(bytes), 200, "", 0, 700'000},
      {"If-Range weak", "big", "bytes=5-", "W/" + etag, 200, "", 0, 700'000},
      {"past the end under another ETag", "big", "bytes=700000-", "\"x\"", 200, "", 0, 700'000},
      {"from the end", "big", "bytes=700000-", "", 416, "bytes */700000"},
      {"past the end", "big", "bytes=900000-900001", "", 416, "bytes */700000"},
      {"past the end under its ETag", "big", "bytes=700000-", etag, 416, "bytes */700000"},
      {"of an empty object", "empty", "bytes=0-", "", 416, "bytes */0"},
      {"several ranges", "big", "bytes=0-1,5-6", "", 200, "", 0, 700'000},
      {"a suffix range", "big", "bytes=-5", "", 200, "", 0, 700'000},
      {"none of an empty object", "empty", "", "", 200, "", 0, 0},
  };
  // A site that ignores Range answers every one of them whole.
  for (const bool ignoring : {false, true}) {
    // Nothing here switches this off again, so the round that honours ranges has to come first.
    if (ignoring) site.ignore_ranges();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (ignoring ? ", ranges ignored" : ""));
      httplib::Headers headers;
      if (!c.range.empty()) headers.emplace("Range", c.range);
      if (!c.if_range.empty()) headers.emplace("If-Range", c.if_range);
      const Fetched answer = fetch(site, "game/" + c.key, headers);
      EXPECT_TRUE(answer.complete);
      // Requests go out one at a time in this test, so the last one received is the one just sent.
      // This proves that the headers reached the site even where the answer ignores them.
      const devsite::Received received = site.received().back();
      EXPECT_EQ(received.range, c.range);
      EXPECT_EQ(received.if_range, c.if_range);
      // The conditional makes a temporary string, which the const reference keeps alive until the
      // end of this round.
      const std::string& object = c.key == "big" ? bytes : std::string();
      // While ranges are ignored the 416 cases go on to the checks below and must get the whole
      // object with 200, the empty one included.
      if (c.status == 416 && !ignoring) {
        EXPECT_EQ(answer.status, 416);
        EXPECT_EQ(answer.content_range, c.content_range);
        EXPECT_EQ(text(answer.body, "Code"), "InvalidRange");
        EXPECT_EQ(text(answer.body, "RangeRequested"), c.range);
        EXPECT_EQ(text(answer.body, "ActualObjectSize"), std::to_string(object.size()));
        continue;
      }
      EXPECT_EQ(answer.status, ignoring ? 200 : c.status);
      EXPECT_EQ(answer.content_range, ignoring ? "" : c.content_range);
      EXPECT_EQ(answer.etag, "\"" + sha256_hex(object) + "\"");
      EXPECT_EQ(answer.accept_ranges, "bytes");
      const std::string expected = ignoring ? object : object.substr(c.first, c.end - c.first);
      EXPECT_TRUE(answer.body == expected)
          << answer.body.size() << " bytes, " << expected.size() << " expected";
    }
  }
}

TEST(BucketSite, ACutCountsFromTheFilesStartAndLastsForItsAnswers) {
  Site site;
  TempDir dir;
  const std::string bytes = patterned(1000);
  write_text_file(dir.path() / "b", bytes);
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  struct Fetch {
    const char* range;  // none when empty
    int status;
    std::size_t first;  // of the bytes that arrive
    std::size_t end;
    bool complete;
  };
  struct Case {
    const char* label;
    // A range that begins past the cut uses up one of these answers too, although it sends no
    // bytes.
    std::optional<std::size_t> answers;  // cut; none: every one
    std::vector<Fetch> fetches;
  };
  const Case cases[] = {
      {"the next three",
       3,
       {{"", 200, 0, 600, false},
        {"bytes=400-", 206, 400, 600, false},
        // From past the cut the head arrives and then the connection closes.
        {"bytes=700-", 206, 700, 700, false},
        {"bytes=400-", 206, 400, 1000, true},
        {"", 200, 0, 1000, true}}},
      {"every one",
       std::nullopt,
       {{"", 200, 0, 600, false}, {"bytes=0-", 206, 0, 600, false}, {"", 200, 0, 600, false}}},
  };
  // Kept outside both loops because the site's counter runs on when a new cut is set: the first
  // case brings 600 + 200 + 0 + 600 + 1000 = 2400 bytes, the second adds 3 × 600 and ends at 4200.
  std::uint64_t sent = 0;
  for (const Case& c : cases) {
    site.cut_object("game/b", 600, c.answers);
    for (const Fetch& f : c.fetches) {
      SCOPED_TRACE(std::string(c.label) + ": " + f.range);
      // An empty string means no Range header at all; *f.range looks at its first character.
      const Fetched answer = fetch(
          site, "game/b", *f.range ? httplib::Headers{{"Range", f.range}} : httplib::Headers{});
      EXPECT_EQ(answer.status, f.status);
      EXPECT_EQ(answer.complete, f.complete);
      EXPECT_TRUE(answer.body == bytes.substr(f.first, f.end - f.first)) << answer.body.size();
      sent += f.end - f.first;
      EXPECT_EQ(site.object_bytes_sent("game/b"), sent);
    }
  }
  EXPECT_EQ(site.object_bytes_sent("game/missing"), 0u);
}

TEST(BucketSite, CountsTheObjectGetsBeingAnsweredAtOnce) {
  Site site;
  TempDir dir;
  std::vector<std::string> keys;
  const std::string bytes = patterned(600'000);
  for (int i = 1; i <= 12; ++i) {
    keys.push_back("game/" + std::to_string(i));
    write_text_file(dir.path() / std::to_string(i), bytes);
  }
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  // Cut for one answer only. The first fetch below uses it up, so that game/1 arrives whole when
  // at_once asks for it later.
  site.cut_object("game/1", 1000, 1);
  // Bodies drawn from a capped link still arrive whole.
  site.set_rate(200'000'000);
  EXPECT_EQ(site.most_objects_at_once(), 0u);

  // One after another, however each ended: never two at once.
  EXPECT_FALSE(fetch(site, "game/1").complete);
  EXPECT_EQ(fetch(site, "game/missing").status, 404);
  EXPECT_EQ(fetch(site, "game/2", {{"Range", "bytes=600000-"}}).status, 416);
  EXPECT_EQ(fetch(site, "game/2").body.size(), bytes.size());
  // The cut, the 404, the 416 and the whole answer must each have left the count when it ended;
  // otherwise the peak would already be above 1.
  EXPECT_EQ(site.most_objects_at_once(), 1u);

  // `count` objects asked for at once, held at the site until all have arrived.
  const auto at_once = [&](std::size_t count) {
    // All paths are held before any client starts, so no answer can finish before the last request
    // has come in. `count` may be at most 12, the number of keys.
    for (std::size_t i = 0; i < count; ++i) site.hold("/bucket/" + keys[i]);
    const std::size_t before = site.received().size();
    // Sized beforehand, so that each thread writes its own element and nothing moves under it.
    std::vector<Fetched> answers(count);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < count; ++i)
      clients.emplace_back([&, i] { answers[i] = fetch(site, keys[i]); });
    // Counted from the requests already received. This is an EXPECT, because leaving here would
    // skip the release and the joins, and destroying a thread that is not joined ends the program.
    EXPECT_TRUE(site.wait_for_requests(before + count));
    site.release();
    for (std::thread& client : clients) client.join();
    for (const Fetched& answer : answers) EXPECT_TRUE(answer.body == bytes);
  };
  at_once(3);
  EXPECT_EQ(site.most_objects_at_once(), 3u);
  // Answers that have ended count no more.
  at_once(2);
  // The peak does not fall, so 3 is right after two more. Had the three earlier answers still
  // counted, it would be 5.
  EXPECT_EQ(site.most_objects_at_once(), 3u);
  // More at once than httplib answers by default.
  at_once(12);
  EXPECT_EQ(site.most_objects_at_once(), 12u);
}

TEST(BucketSite, PublishingNamesTheFolderOrFileItCannotRead) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const fs::path file = dir.path() / "files" / "locked";
  write_text_file(file, "x");
  devsite::DevSite site;
  const auto no_folder = site.publish(bucket_of(missing));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), missing.string() + ": No such file or directory");
  const auto not_a_folder = site.publish(bucket_of(file));
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), file.string() + ": not a folder");

  // The folders are opened to everyone, so that only the file's own mode stands in the way and the
  // error names the file. Root reads a file whatever its mode, hence the ordinary user below.
  for (const fs::path& folder : {dir.path(), file.parent_path()})
    fs::permissions(folder, fs::perms::all);
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(testing::as_an_ordinary_user([&] {
              devsite::DevSite ordinary;
              const auto published = ordinary.publish(bucket_of(file.parent_path()));
              return published ? std::string("published") : published.error();
            }),
            file.string() + ": Permission denied");
}

TEST(BucketSite, TheProgramPublishesItsFolderOrStops) {
  TempDir dir;
  write_text_file(dir.path() / "files" / "a", "a");
  write_text_file(dir.path() / "files" / "b", "b");
  const fs::path log = dir.path() / "requests";
  // The shell names its process, which then becomes the site and names its URL.
  const std::string command = "echo $$; exec " + std::string(VELMORA_DEVSITE) +
                              " --port 0 --bucket '" + (dir.path() / "files").string() +
                              "' --prefix p/ --page-size 1 --rate 100M --request-log '" +
                              log.string() + "'";
  // popen does not give the child's process id, so the shell prints its own, which exec keeps.
  // With port 0 the system picks a free port, and the URL has to be read from the output.
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char pid[32] = "";
  char url[256] = "";
  // Waits for both lines. The second comes from the site itself, so the requests start after it
  // has named its address.
  const bool started = std::fgets(pid, sizeof pid, out) && std::fgets(url, sizeof url, out);
  const std::string site(url, std::strcspn(url, "\n"));
  if (started) {
    const http::Response client = get(site + "/api/client");
    EXPECT_EQ(client.body, R"({"url":")" + site + R"(/bucket","game":"p/"})");
    const http::Response page = get(site + "/bucket?list-type=2");
    ASSERT_TRUE(page.body);
    EXPECT_EQ(texts(*page.body, "Key"), std::vector<std::string>{"p/a"});
    EXPECT_EQ(text(*page.body, "IsTruncated"), "true");
    // Each line, with its answer's size, is written before the answer goes out.
    ASSERT_TRUE(client.body);
    EXPECT_EQ(read_text_file(log), "GET /api/client " + std::to_string(client.body->size()) +
                                       "\nGET /bucket " + std::to_string(page.body->size()) + "\n");
    ::kill(std::atoi(pid), SIGTERM);
  }
  // pclose waits for the program to end, so the signal has to be sent first. Exit status 0 means
  // that the site handled SIGTERM and left by itself; a process killed by the signal would fail
  // WIFEXITED. It also comes before the assertion on `started`, so the pipe is closed when the
  // start failed.
  const int status = ::pclose(out);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string missing = (dir.path() / "missing").string();
  const std::string err = (dir.path() / "err.txt").string();
  // A folder that cannot be published ends the program with status 1 and a single line on the
  // error output, which the shell sends to a file so that the text can be compared exactly.
  const int failed = std::system(
      (std::string(VELMORA_DEVSITE) + " --port 0 --bucket '" + missing + "' 2>'" + err + "'")
          .c_str());
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 1) << failed;
  EXPECT_EQ(read_text_file(err), "velmora-devsite: " + missing + ": No such file or directory\n");
}

}  // namespace
}  // namespace velmora
