// The devsite's bucket answers as Amazon S3 does for an anonymous bucket, over real HTTP.
#include "devsite.hpp"
#include "http.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHelloDigest =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Published test vectors: a million 'a's, and a 448-bit message.
constexpr const char* kMillionDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr const char* k448BitMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr const char* k448BitDigest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

http::Response get(const std::string& url) {
  http::Request request;
  request.url = url;
  auto answer = http::send(request);
  if (!answer) return {.status = 0, .body = std::unexpected(answer.error())};
  return *answer;
}

// The folder with the default key prefix and page size.
devsite::BucketOptions bucket_of(const fs::path& folder) {
  devsite::BucketOptions options;
  options.folder = folder;
  return options;
}

// Everything but the unreserved characters, as a careful client writes a query or path part.
std::string percent_encoded(std::string_view text) {
  std::string encoded;
  for (const char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
      encoded += ch;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(ch));
      encoded += escape;
    }
  }
  return encoded;
}

// The texts of every <name> element, in order.
std::vector<std::string> texts(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  std::vector<std::string> found;
  for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    const auto end = xml.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(xml.substr(at, end - at));
    at = end;
  }
  return found;
}

std::string text(const std::string& xml, const std::string& name) {
  const auto found = texts(xml, name);
  return found.size() == 1 ? found[0] : "<" + name + " not once>";
}

// The page's XML; a failed test when the listing is refused.
std::string list(const Site& site, const std::string& query) {
  const http::Response answer = get(site.bucket_url() + "?list-type=2" + query);
  EXPECT_EQ(answer.status, 200) << query;
  return answer.body.value_or("");
}

void write_file_at(const fs::path& file, const std::string& bytes,
                   std::chrono::sys_time<std::chrono::milliseconds> modified) {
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
  const auto modified = sys_days{2024y / May / 6} + 7h + 8min + 9s + 250ms;
  write_file_at(files / "a.txt", "abc", modified);
  write_file_at(files / "Z.txt", "", modified);
  write_file_at(files / "b million", std::string(1'000'000, 'a'), modified);
  write_file_at(files / "x" / "A&<'\">.bin", "hello", modified);
  write_file_at(files / "x" / "\u00e9.dat", k448BitMessage, modified);
  ASSERT_TRUE(site.publish(bucket_of(files)));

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
  EXPECT_EQ(texts(again, "Key")[1], "game/a.txt");
  EXPECT_EQ(texts(again, "ETag")[1], "&quot;" + std::string(kHelloDigest) + "&quot;");
  EXPECT_EQ(texts(again, "Size")[1], "5");
  EXPECT_EQ(texts(again, "Key")[3], "game/c");
}

TEST(BucketSite, PagesFollowTheContinuationTokenUntilTheListingEnds) {
  Site site;
  TempDir dir;
  for (const char* name : {"1", "2", "3", "4", "5"}) write_text_file(dir.path() / name, name);
  write_text_file(dir.path() / "also" / "6", "6");
  ASSERT_TRUE(site.publish({.folder = dir.path(), .prefix = "g/", .page_size = 2}));

  std::vector<std::string> keys;
  std::vector<std::size_t> page_sizes;
  std::optional<std::string> token;
  for (int page = 0; page < 10; ++page) {
    const std::string xml =
        list(site, "&prefix=g%2F" +
                       (token ? "&continuation-token=" + percent_encoded(*token) : std::string()));
    const auto listed = texts(xml, "Key");
    keys.insert(keys.end(), listed.begin(), listed.end());
    page_sizes.push_back(listed.size());
    EXPECT_EQ(text(xml, "KeyCount"), std::to_string(listed.size()));
    EXPECT_EQ(text(xml, "MaxKeys"), "2");
    EXPECT_EQ(texts(xml, "ContinuationToken"),
              token ? std::vector<std::string>{*token} : std::vector<std::string>{});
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
  EXPECT_FALSE(cut.body);
  EXPECT_EQ(get(site.bucket_url() + "/game/a").body, "abc");

  // Knobs stay through a new publish; the last one for a key counts.
  site.cut_object("game/b", 5);
  ASSERT_TRUE(site.publish(bucket_of(dir.path())));
  EXPECT_EQ(texts(list(site, ""), "Size"), (std::vector<std::string>{"3", "12345"}));
  EXPECT_EQ(get(site.bucket_url() + "/game/b").body, "hello");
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
  // The shell names its process, which then becomes the site and names its URL.
  const std::string command = "echo $$; exec " + std::string(VELMORA_DEVSITE) +
                              " --port 0 --bucket '" + (dir.path() / "files").string() +
                              "' --prefix p/ --page-size 1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char pid[32] = "";
  char url[256] = "";
  const bool started = std::fgets(pid, sizeof pid, out) && std::fgets(url, sizeof url, out);
  const std::string site(url, std::strcspn(url, "\n"));
  if (started) {
    EXPECT_EQ(get(site + "/api/client").body, R"({"url":")" + site + R"(/bucket","game":"p/"})");
    const http::Response page = get(site + "/bucket?list-type=2");
    ASSERT_TRUE(page.body);
    EXPECT_EQ(texts(*page.body, "Key"), std::vector<std::string>{"p/a"});
    EXPECT_EQ(text(*page.body, "IsTruncated"), "true");
    ::kill(std::atoi(pid), SIGTERM);
  }
  const int status = ::pclose(out);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string missing = (dir.path() / "missing").string();
  const std::string err = (dir.path() / "err.txt").string();
  const int failed = std::system(
      (std::string(VELMORA_DEVSITE) + " --port 0 --bucket '" + missing + "' 2>'" + err + "'")
          .c_str());
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 1) << failed;
  EXPECT_EQ(read_text_file(err), "velmora-devsite: " + missing + ": No such file or directory\n");
}

}  // namespace
}  // namespace velmora
