// The client update against the local bucket, on real folders: what is downloaded, kept and
// deleted, the progress events, and what each fault leaves behind.
#include "update.hpp"
#include "bucket.hpp"
#include "client_files.hpp"
#include "play.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <future>
#include <optional>
#include <set>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::check_bucket;
using testing::client_files;
using testing::expect_steady_progress;
using testing::progress_of;
using testing::read_text_file;
using testing::RecordingEvents;
#ifndef _WIN32
using testing::Site;
#endif
using testing::TempDir;
using testing::write_text_file;

// These need the accounts site in this process (cpp-httplib and OpenSSL), which the Windows
// build does not have.
#ifndef _WIN32
using Result = std::expected<void, std::string>;
const Result kSucceeded;

// What the bucket publishes under "game/", keyed by path below the published folder.
const std::map<std::string, std::string> kClient = {
    {"velmora-client.exe", "the program"},
    {"data/a b&c \xC3\xA9.pak", std::string(300'000, 'a')},
    {"data/maps/one.map", "first map"},
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, content] : kClient) write_text_file(published() / path, content);
    // Three files at two to a page make two pages, 2 + 1, so a plain update in this fixture also
    // has to follow a continuation token to find the program, which is listed last.
    ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 2}));
  }

  fs::path published() const { return dir.path() / "bucket"; }
  Store store() const { return dir.store(); }
  // The folder's name is derived from the site's URL, so an update from a second site would land
  // in another folder than this one.
  fs::path client() const { return client_dir(store(), site.url()); }

  Result update(RecordingEvents& events, std::size_t transfers = 0) {
    return as_text(update_site_client(
        store(), events, site.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)},
         .transfers = transfers}));
  }

  // Error texts name an object by its percent-encoded URL. That matters for the path with a blank,
  // an ampersand and a non-ASCII letter, which would not match if it were joined on as it is.
  std::string object_url(const std::string& path) const {
    return site.bucket_url() + "/" + percent_encode("game/" + path);
  }

  // Members are destroyed in reverse order, so the site goes before the folder that it publishes
  // from.
  TempDir dir;
  Site site;
};

// The first update fills an empty folder and must fetch everything. The second starts from that
// result plus some stray files, and must fetch nothing yet still clean up.
TEST_F(Update, DownloadsTheClientOnceAndThenOnlyChecksIt) {
  RecordingEvents first;
  ASSERT_EQ(update(first, 1), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);

  const auto steps = progress_of(first);
  // The listed sizes add up to 300,000 + 9 + 11 = 300,020 bytes, all of them to be downloaded
  // because the folder starts out empty.
  std::uint64_t total = 0;
  for (const auto& [path, content] : kClient) total += content.size();
  // At least eight steps for three files: "checking" and "ready", and for each file its
  // announcement and one step or more for its bytes.
  ASSERT_GE(steps.size(), 2 + 2 * kClient.size());
  EXPECT_EQ(steps.front(), (Progress{"checking", "", 0, 0}));
  EXPECT_EQ(steps.back(), (Progress{"ready", "", total, total}));
  // Listing order: each file announced at the bytes received so far, then its chunks.
  EXPECT_EQ(steps[1], (Progress{"downloading", "data/a b&c \xC3\xA9.pak", 0, total}));
  expect_steady_progress(steps);
  // The last download step must already stand at the total; "ready" only confirms it and adds no
  // bytes.
  EXPECT_EQ(steps[steps.size() - 2].done, total);
  // With one transfer, one connection carried the client source, the listing and every download.
  std::set<int> connections;
  // The client's port tells connections apart: a new connection made while the test runs would
  // show up as a second port in the set.
  for (const devsite::Received& request : site.received()) connections.insert(request.remote_port);
  EXPECT_EQ(connections.size(), 1u);

  // Files the listing does not name go, at any depth, also when nothing needs downloading; the
  // folders stay.
  write_text_file(client() / "old.part", "left by a cut download");
  write_text_file(client() / "retired" / "deep" / "gone.txt", "no longer listed");
  RecordingEvents second;
  ASSERT_EQ(update(second), kSucceeded);
  // The total counts what has to be downloaded, not the size of the client, so an update with
  // nothing to fetch ends at 0 of 0.
  EXPECT_EQ(progress_of(second),
            (std::vector<Progress>{{"checking", "", 0, 0}, {"ready", "", 0, 0}}));
  EXPECT_EQ(client_files(client()), kClient);
  EXPECT_TRUE(fs::is_directory(client() / "retired" / "deep"));
}

TEST_F(Update, FetchesOnlyWhatDiffersAndTrustsTheDigestOverTheSize) {
  RecordingEvents first;
  ASSERT_TRUE(update(first));
  write_text_file(client() / "data/maps/one.map", "edited by hand");
  // Listed smaller than it is: the file still matches its digest, so it stays.
  site.list_size("game/velmora-client.exe", 1);
  // Listed smaller than it is and different: `done` stops at `total`, whatever comes.
  site.list_size("game/data/maps/one.map", 2);

  RecordingEvents second;
  ASSERT_EQ(update(second), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
  const auto steps = progress_of(second);
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[1], (Progress{"downloading", "data/maps/one.map", 0, 2}));
  EXPECT_EQ(steps.back(), (Progress{"ready", "", 2, 2}));
  EXPECT_EQ(steps[steps.size() - 2], (Progress{"downloading", "data/maps/one.map", 2, 2}));
}

// Each round lists the map under an ETag that its bytes cannot satisfy. The first round puts the
// file listed before it in place, so the later rounds start with the map itself; either way the
// program, listed after it, must not be reached.
TEST_F(Update, AFileThatComesDamagedIsDroppedAndNothingFollows) {
  // The four ETags are the right SHA-256 in upper case, the right one in quotes with a stray
  // letter behind, and the SHA-256 and MD5 of other bytes. A SHA-256 counts in lower case only,
  // unlike an MD5, which is taken in either case.
  const std::string digest = sha256_hex(kClient.at("data/maps/one.map"));
  std::string upper = digest;
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can have.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& etag :
       {upper, "\"" + digest + "\"x", sha256_hex("other"), digest_hex(DigestKind::md5, "other")}) {
    site.list_etag("game/data/maps/one.map", etag);
    RecordingEvents events;
    EXPECT_EQ(update(events, 1),  // in the listing's order, so that nothing follows the failure
              std::unexpected(object_url("data/maps/one.map") + " came damaged: try again."))
        << etag;
    // A damaged part file is deleted, whereas one that was merely cut off is kept: going on from
    // wrong bytes could not give the right file.
    EXPECT_FALSE(fs::exists(client() / "data/maps/one.part")) << etag;
    EXPECT_FALSE(fs::exists(client() / "data/maps/one.map")) << etag;
    const auto steps = progress_of(events);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().stage, "downloading") << etag;
    EXPECT_EQ(steps.back().file, "data/maps/one.map") << etag;
  }
}

// The objects that updates asked the site for, after its first `since` requests.
// S3-compatible stores list an object uploaded in one piece with the MD5 of its bytes, in lower
// case (some tools write upper): such objects verify, and once in place they are current.
TEST_F(Update, AnMd5EtagVouchesForTheBytesInEitherCase) {
  for (const bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper case" : "lower case");
    for (const auto& [path, content] : kClient) {
      std::string md5 = digest_hex(DigestKind::md5, content);
      if (upper)
        std::ranges::transform(md5, md5.begin(), [](unsigned char c) { return std::toupper(c); });
      site.list_etag("game/" + path, md5);
    }
    RecordingEvents first;
    ASSERT_EQ(update(first), kSucceeded);
    EXPECT_EQ(client_files(client()), kClient);
    const std::size_t before = site.received().size();
    RecordingEvents second;
    ASSERT_EQ(update(second), kSucceeded);
    EXPECT_EQ(client_files_asked(site, before), std::vector<std::string>{});
    fs::remove_all(client());
  }
}

// A store that keeps a SHA-256 beside the object names it in a whole object's answer when asked:
// the bytes must match it too, whatever digest the listing gave. A checksum of parts ("…-N") or
// one that is no base64 SHA-256 vouches for nothing and is left aside.
TEST_F(Update, TheChecksumThatTheAnswerNamesIsCheckedToo) {
  const std::string key = "game/data/maps/one.map";
  const std::string of_no_bytes = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  const std::string damaged = object_url("data/maps/one.map") + " came damaged: try again.";
  const struct {
    const char* label;
    bool md5_listed;
    std::optional<std::string> checksum;  // none: the file's own
    Result outcome;
  } cases[] = {
      {"MD5 listed, its own checksum", true, std::nullopt, kSucceeded},
      {"MD5 listed, another's checksum", true, of_no_bytes, std::unexpected(damaged)},
      {"SHA-256 listed, another's checksum", false, of_no_bytes, std::unexpected(damaged)},
      {"a checksum of parts", true, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=-2", kSucceeded},
      {"no base64", false, "not base64", kSucceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(client());
    site.list_etag(key, c.md5_listed ? digest_hex(DigestKind::md5, kClient.at("data/maps/one.map"))
                                     : sha256_hex(kClient.at("data/maps/one.map")));
    if (c.checksum) site.answer_checksum(key, *c.checksum);
    const std::size_t before = site.received().size();
    RecordingEvents events;
    EXPECT_EQ(update(events, 1), c.outcome);
    EXPECT_EQ(fs::exists(client() / "data/maps/one.map"), c.outcome.has_value());
    const auto received = site.received();
    for (auto request = received.begin() + before; request != received.end(); ++request) {
      // The signed release is checked by its signature instead.
      if (request->path.starts_with("/bucket/game/") &&
          !request->path.ends_with(kReleaseManifest)) {
        EXPECT_EQ(request->checksum_mode, "ENABLED");
      }
    }
  }
}

// An ETag "{md5}-{parts}" is no digest of the bytes: downloading the object could never verify it,
// so the update names it and stops before any download.
TEST_F(Update, AnObjectUploadedInPartsIsRefusedBeforeAnyDownload) {
  site.list_etag("game/data/maps/one.map", digest_hex(DigestKind::md5, "parts") + "-3");
  RecordingEvents events;
  EXPECT_EQ(update(events), std::unexpected(std::string(
                                "game/data/maps/one.map cannot be verified: the store lists "
                                "it as uploaded in parts. The publisher must upload it in "
                                "one piece.")));
  EXPECT_EQ(client_files_asked(site), std::vector<std::string>{});
  EXPECT_EQ(progress_of(events), (std::vector<Progress>{{"checking", "", 0, 0}}));
  EXPECT_EQ(client_files(client()), (std::map<std::string, std::string>{}));
}

// The publisher's check lists the bucket as the launcher does and names what it could not verify.
TEST_F(Update, ThePublishersCheckNamesWhatCannotBeVerifiedAndWhy) {
  const auto check = [&] { return check_bucket(site, dir); };
  EXPECT_EQ(check(), std::pair(0, std::string("3 objects, 0 that cannot be verified\n")));

  const std::string md5 = digest_hex(DigestKind::md5, kClient.at("velmora-client.exe"));
  site.list_etag("game/velmora-client.exe", md5);
  site.list_etag("game/data/maps/one.map", md5 + "-2");
  site.list_etag("game/data/a b&c \xC3\xA9.pak", "not-a-digest");
  EXPECT_EQ(
      check(),
      std::pair(1, std::string("game/data/a b&c \xC3\xA9.pak: its ETag \"not-a-digest\" is neither "
                               "the MD5 nor the lower-case SHA-256 of its bytes\n"
                               "game/data/maps/one.map: uploaded in parts, so its ETag is no "
                               "digest of its bytes: upload it in one piece\n"
                               "3 objects, 2 that cannot be verified\n")));
}

// A store takes keys that no folder can hold as listed: both "data" and "data/a.txt", a name too
// long for any file system, two keys on one local file. The publisher's check names each as the
// publication's fault, and every Play refuses it so before any download. Folder markers, which S3
// consoles make for each folder, are no objects of the client: both pass over them.
TEST_F(Update, AClientThatCannotBeLaidOutAsListedIsThePublicationsFault) {
  const auto listed = [&](const std::vector<std::string>& keys) {
    std::string body = "<ListBucketResult>";
    for (const std::string& key : keys) {
      const std::string path = key.substr(key.starts_with("game/") ? 5 : 0);
      const auto published = kClient.find(path);
      const std::string content = published == kClient.end() ? "" : published->second;
      body += "<Contents><Key>" + key + "</Key><ETag>" + sha256_hex(content) + "</ETag><Size>" +
              std::to_string(content.size()) + "</Size></Contents>";
    }
    return body + "</ListBucketResult>";
  };
  std::string deep = "game";
  for (int piece = 0; piece < 21; ++piece) deep += "/" + std::string(200, 'd');
  const std::string long_name = "game/" + std::string(300, 'n');
  // 254 bytes; its part file's name, with "part" for "gz", 256.
  const std::string part_too_long = "game/" + std::string(251, 'n') + ".gz";
  const std::string exe = "game/velmora-client.exe";
  const std::string cannot = "The published client cannot be installed: ";
  struct Case {
    const char* label;
    std::vector<std::string> keys;
    std::optional<std::string> fault;  // none: the client plays
  };
  const Case cases[] = {
      {"a file and a folder of one name",
       {exe, "game/data", "game/data/a.txt", "game/data/b.txt"},
       cannot + "game/data is both a file and a folder."},
      {"a name of 300 bytes",
       {exe, long_name},
       cannot + long_name + " has a name longer than 255 bytes."},
      {"a name whose part file's is too long",
       {exe, part_too_long},
       cannot + part_too_long + " has a name too long for the part file it is downloaded into."},
      {"a path of over 4,200 bytes",
       {exe, deep},
       cannot + deep + " has a path longer than 4095 bytes."},
      {"a key listed twice",
       {exe, "game/a.txt", "game/a.txt"},
       cannot + "game/a.txt is listed twice."},
      {"a key outside the prefix",
       {exe, "game/a.txt", "a.txt"},
       cannot + "a.txt lands on the same file as game/a.txt."},
      {"folder markers",
       {"game/", "game/data/", "game/data/maps/", exe, "game/data/a b&c \xC3\xA9.pak",
        "game/data/maps/one.map"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Site bucket;
    ASSERT_TRUE(bucket.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));
    bucket.answer("/bucket", 200, listed(c.keys), "application/xml");
    const std::string summary =
        std::to_string(c.keys.size()) + " objects, 0 that cannot be verified\n";
    EXPECT_EQ(check_bucket(bucket, dir),
              c.fault ? std::pair(1, *c.fault + "\n" + summary) : std::pair(0, summary));

    fs::remove_all(store().local_dir);
    RecordingEvents events;
    const auto played = update_site_client(store(), events, bucket.url());
    if (!c.fault) {
      EXPECT_TRUE(played) << played.error().text;
      EXPECT_EQ(client_files(client_dir(store(), bucket.url())), kClient);
      continue;
    }
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().text, *c.fault);
    EXPECT_EQ(played.error().kind, ErrorKind::bad_publication);
    EXPECT_EQ(client_files_asked(bucket), std::vector<std::string>{});
    EXPECT_EQ(progress_of(events), (std::vector<Progress>{{"checking", "", 0, 0}}));
  }
}

TEST_F(Update, ACutDownloadLeavesItsPartFileForTheNextUpdate) {
  site.cut_object("game/data/a b&c \xC3\xA9.pak", 1000);
  RecordingEvents events;
  const auto cut = update(events, 1);  // in the listing's order
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with(object_url("data/a b&c \xC3\xA9.pak") + ": ")) << cut.error();
  const fs::path part = client() / "data/a b&c \xC3\xA9.part";
  EXPECT_EQ(read_text_file(part), std::string(1000, 'a'));
  EXPECT_FALSE(fs::exists(client() / "velmora-client.exe"));  // listed later, never reached
  EXPECT_EQ(progress_of(events).back().stage, "downloading");

  // Under 1 MiB a file has no resume record: cut again, it was asked for whole, not resumed.
  EXPECT_FALSE(fs::exists(resume_record(part)));
  const std::size_t before = site.received().size();
  site.cut_object("game/data/a b&c \xC3\xA9.pak", 2000);
  RecordingEvents cut_again;
  ASSERT_FALSE(update(cut_again, 1));
  EXPECT_EQ(read_text_file(part), std::string(2000, 'a'));
  EXPECT_FALSE(fs::exists(resume_record(part)));
  const auto received = site.received();
  const auto asked =
      std::ranges::find(received.begin() + before, received.end(),
                        "/bucket/game/data/a b&c \xC3\xA9.pak", &devsite::Received::path);
  ASSERT_NE(asked, received.end());
  EXPECT_EQ(asked->range, "");

  // Whatever the part file holds, even more than the whole file, is not part of the next download.
  write_text_file(client() / "data/a b&c \xC3\xA9.part", std::string(400'000, 'j'));
  site.cut_object("game/data/a b&c \xC3\xA9.pak", std::numeric_limits<std::size_t>::max());
  RecordingEvents again;
  ASSERT_EQ(update(again), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
}

TEST_F(Update, ListingAndSourceFailuresEndTheUpdateWithTheirText) {
  const std::string listing = site.bucket_url() + "?list-type=2&prefix=game/";
  const std::string exe_block =
      "<Contents><Key>game/velmora-client.exe</Key><ETag>e</ETag><Size>1</Size></Contents>";
  struct Case {
    const char* label;
    const char* path;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"private bucket", "/bucket", 403, "<Error><Code>AccessDenied</Code></Error>",
       listing + ": The requested URL returned error: 403"},
      {"no bucket", "/bucket", 404, "", listing + ": The requested URL returned error: 404"},
      {"an HTML page", "/bucket", 200, "<html><body>Hello</body></html>",
       "The game is not published on this site yet."},
      {"executable in other case", "/bucket", 200,
       "<ListBucketResult><Contents><Key>game/Velmora-Client.exe</Key><ETag>e</ETag><Size>1</Size>"
       "</Contents></ListBucketResult>",
       "The game is not published on this site yet."},
      {"bad request", "/bucket", 400, "", listing + ": The requested URL returned error: 400"},
      {"executable only in a folder below", "/bucket", 200,
       "<ListBucketResult><Contents><Key>game/old/velmora-client.exe</Key><ETag>e</ETag><Size>1"
       "</Size></Contents></ListBucketResult>",
       "The game is not published on this site yet."},
      {"cut short without a token", "/bucket", 200,
       "<ListBucketResult><IsTruncated>true</IsTruncated>" + exe_block + "</ListBucketResult>",
       listing + ": the listing is cut short and names no continuation token."},
      {"cut short with an empty token", "/bucket", 200,
       "<ListBucketResult><IsTruncated>True</IsTruncated><NextContinuationToken>"
       "</NextContinuationToken>" +
           exe_block + "</ListBucketResult>",
       listing + ": the listing is cut short and names no continuation token."},
      {"a token given twice", "/bucket", 200,
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>again"
       "</NextContinuationToken>" +
           exe_block + "</ListBucketResult>",
       listing + "&continuation-token=again: the listing repeats a continuation token."},
      {"source refused", "/api/client", 404, R"({"error":"No game here."})",
       site.url() + "/api/client: missing field `url`"},
      {"source without game", "/api/client", 200, R"({"url":"http://127.0.0.1:1"})",
       site.url() + "/api/client: missing field `game`"},
      {"source url not text", "/api/client", 200, R"({"url":5,"game":"g/"})",
       site.url() + "/api/client: url: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    Site failing;
    ASSERT_TRUE(failing.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));
    failing.answer(c.path, c.status, c.body, "application/xml");
    RecordingEvents events;
    const auto failed = as_text(update_site_client(store(), events, failing.url()));
    std::string expected = c.error;
    if (expected.starts_with(site.url())) expected.replace(0, site.url().size(), failing.url());
    if (expected.starts_with(site.bucket_url()))
      expected.replace(0, site.bucket_url().size(), failing.bucket_url());
    EXPECT_EQ(failed, std::unexpected(expected)) << c.label;
    EXPECT_EQ(progress_of(events), (std::vector<Progress>{{"checking", "", 0, 0}})) << c.label;
    // Nothing was there to compare, so nothing was made.
    EXPECT_FALSE(fs::exists(store().local_dir / "client")) << c.label;
  }
}

TEST_F(Update, EveryPageIsFollowedWhateverItsSpellingOfTruncated) {
  struct Case {
    std::optional<std::string> truncated;
    std::optional<std::string> not_truncated;
  };
  const Case cases[] = {
      {"True", "False"},      {"1", "0"},   {" TRUE ", "\nfalse "}, {std::nullopt, std::nullopt},
      {"true", std::nullopt}, {"yes", "0"},
  };
  const ClientSource source{site.bucket_url(), "game/"};
  for (const Case& c : cases) {
    const std::string label =
        c.truncated.value_or("(none)") + " / " + c.not_truncated.value_or("(none)");
    site.spell_truncated(c.truncated, c.not_truncated);
    const auto listed = list_bucket(source);
    ASSERT_TRUE(listed) << label << ": " << listed.error().text;
    std::set<std::string> keys;
    for (const BucketObject& object : *listed) keys.insert(object.key);
    EXPECT_EQ(keys, (std::set<std::string>{"game/data/a b&c \xC3\xA9.pak", "game/data/maps/one.map",
                                           "game/velmora-client.exe"}))
        << label;
  }
}

TEST_F(Update, AListingWithoutEndStopsAtItsBoundsWithNoRequestMore) {
  const ClientSource source{site.bucket_url(), "game/"};
  const std::string listing = site.bucket_url() + "?list-type=2&prefix=game/";
  const auto listing_requests = [&] {
    return std::ranges::count_if(site.received(),
                                 [](const auto& request) { return request.path == "/bucket"; });
  };

  site.list_endlessly("");
  EXPECT_EQ(list_bucket(source),
            fail(ErrorKind::bad_publication, listing + ": the listing runs on past 1000 pages."));
  EXPECT_EQ(listing_requests(), 1000);

  // Pages of the largest size, each of objects with long keys: memory is bounded long before the
  // page bound.
  const std::string block =
      "<Contents><Key>" + std::string(1000, 'k') + "</Key><ETag>e</ETag><Size>1</Size></Contents>";
  std::string contents;
  while (contents.size() + block.size() < (16 << 20) - 200) contents += block;
  site.list_endlessly(contents);
  EXPECT_EQ(list_bucket(source),
            fail(ErrorKind::bad_publication, listing + ": the listing takes more than 256 MiB."));
  EXPECT_LT(listing_requests(), 1000 + 20);
}

TEST_F(Update, AListingThatTricklesEndsAtItsTimeLimit) {
  site.trickle("/bucket", std::string(10'000, ' '), 2, std::chrono::milliseconds(100));
  RecordingEvents events;
  const auto updated = as_text(update_site_client(store(), events, site.url(),
                                                  {.limits = {.connect = std::chrono::seconds(5),
                                                              .stall = std::chrono::seconds(5),
                                                              .total = std::chrono::seconds(1)}}));
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().contains("timed out")) << updated.error();
}

TEST_F(Update, ASlowSteadyDownloadReportsItsProgressAsItGoes) {
  const std::string map(3000, 'm');
  write_text_file(published() / "data/maps/one.map", map);
  // Published again so that the listing carries the digest and size of the new map.
  ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 2}));
  RecordingEvents first;
  ASSERT_TRUE(update(first));
  // Makes the map the one file that differs, so the next update downloads it and nothing else.
  write_text_file(client() / "data/maps/one.map", "edited by hand");
  // The trickled bytes must be the published ones, or the digest check would fail. 3000 bytes in
  // pieces of 250 make 12 pieces, 50 ms apart, which is time enough for several steps after the
  // announcement.
  site.trickle("/bucket/game/data/maps/one.map", map, 250, std::chrono::milliseconds(50));
  RecordingEvents events;
  ASSERT_EQ(update(events), kSucceeded);
  // Announced, then a step at least every 100 ms of the half second it takes, not only at its end.
  EXPECT_GE(
      std::ranges::count(progress_of(events), std::string("data/maps/one.map"), &Progress::file),
      4);
}

TEST_F(Update, TheListingMayRedirectToAnotherHostAndIsBoundedInSize) {
  Site mirror;
  // The mirror must fit the listing in one page: the redirect below has a fixed query, which would
  // drop a continuation token.
  ASSERT_TRUE(mirror.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));
  site.redirect("/bucket", mirror.bucket_url() + "?list-type=2&prefix=game%2F");
  RecordingEvents events;
  ASSERT_EQ(update(events), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
  EXPECT_FALSE(mirror.received().empty());

  // A listing bigger than any real page is refused rather than read to the end.
  site.answer("/bucket", 200, "<ListBucketResult>" + std::string(17 << 20, ' '), "application/xml");
  RecordingEvents refused;
  EXPECT_EQ(update(refused), std::unexpected("the answer is longer than 16777216 bytes"));
}

// Keys that have no proper place below the client folder are passed over without a step or an
// error, and the update goes on with the rest. The listing is written by hand, since real files
// could not produce such keys.
TEST_F(Update, SkipsKeysWithoutASafePlaceInTheClientFolder) {
  std::string listing = "<ListBucketResult>";
  for (const std::string key :
       {"game/", "game/../escape.txt", "game//double", "game/dir/", "game/a/./b", "game/c:d",
        "game/back\\slash", "/etc/velmora", "game/velmora-client.exe", "elsewhere/x.txt"})
    listing += "<Contents><Key>" + key + "</Key><ETag>" + sha256_hex("the program") +
               "</ETag><Size>11</Size></Contents>";
  site.answer("/bucket", 200, listing + "</ListBucketResult>", "application/xml");
  // This lies beside the bucket folder, where "game/../escape.txt" would lead if the site or the
  // launcher resolved the dots.
  write_text_file(published() / ".." / "escape.txt", "outside");
  ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 1000}));

  RecordingEvents events;
  const auto updated = update(events, 1);  // in the listing's order
  // "elsewhere/x.txt" keeps its whole key as its place, and its object does not exist.
  EXPECT_EQ(updated,
            std::unexpected(site.bucket_url() + "/elsewhere/x.txt: The requested URL returned "
                                                "error: 404"));
  EXPECT_EQ(read_text_file(client() / "velmora-client.exe"), "the program");
  EXPECT_EQ(read_text_file(published() / ".." / "escape.txt"), "outside");
  std::vector<std::string> announced;
  // A file has several steps in a row, so repeats are folded into one name.
  for (const Progress& step : progress_of(events))
    if (step.stage == "downloading" && (announced.empty() || announced.back() != step.file))
      announced.push_back(step.file);
  EXPECT_EQ(announced, (std::vector<std::string>{"velmora-client.exe", "elsewhere/x.txt"}));
  // The place that the key with ".." would have reached on disk, one level above the client
  // folder.
  EXPECT_FALSE(fs::exists(client().parent_path() / "escape.txt"));
}

TEST_F(Update, CleanUpDeletesLinksAsLinksAndNeverWhatTheyPointAt) {
  RecordingEvents first;
  ASSERT_TRUE(update(first));
  // The target folder of the links has one file of its own, which shows whether the clean-up walks
  // through a link and deletes on the other side.
  const fs::path outside = dir.path() / "outside";
  write_text_file(outside / "keep.txt", "not the launcher's");
  fs::create_directory_symlink(outside, client() / "linked-folder");
  fs::create_symlink(outside / "keep.txt", client() / "linked-file");
  // A listed folder moved elsewhere by the player, with a link in its place: followed and kept.
  fs::remove_all(client() / "data/maps");
  fs::create_directory_symlink(outside, client() / "data/maps");

  RecordingEvents events;
  ASSERT_EQ(update(events), kSucceeded);
  EXPECT_EQ(read_text_file(client() / "data/maps/one.map"), kClient.at("data/maps/one.map"));
  EXPECT_TRUE(fs::is_symlink(client() / "data/maps"));
  // symlink_status looks at the link itself. A plain exists() follows it, and would also say "no"
  // for a link that is still there but leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(client() / "linked-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(client() / "linked-file")));
  EXPECT_EQ(read_text_file(outside / "keep.txt"), "not the launcher's");
  EXPECT_EQ(read_text_file(outside / "one.map"), kClient.at("data/maps/one.map"));
  // Exactly two entries, keep.txt and the map downloaded through the link: no part file or record
  // is left behind in the player's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
}

TEST_F(Update, TwoUpdatesOfOneFolderTakeTurns) {
  RecordingEvents first_events;
  RecordingEvents second_events;
  // std::launch::async gives each update a thread of its own; under the default policy they might
  // be deferred and run one after the other in get().
  auto first = std::async(std::launch::async, [&] { return update(first_events); });
  auto second = std::async(std::launch::async, [&] { return update(second_events); });
  EXPECT_EQ(first.get(), kSucceeded);
  EXPECT_EQ(second.get(), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
  // One of them found the other's work done.
  const auto shorter =
      std::min(progress_of(first_events).size(), progress_of(second_events).size());
  // Two steps are "checking" and "ready". The update that waits must compare the files after it
  // gets the lock, not before, or it would download them all a second time.
  EXPECT_EQ(shorter, 2u);
  // The lock lies beside the folder, out of the clean-up's reach.
  EXPECT_TRUE(fs::exists(client().parent_path() / (client().filename().string() + ".lock")));
}

#endif  // _WIN32

TEST(ClientDir, NamesTheFolderAfterTheSite) {
  const Store store{"/config", "/local"};
  struct Case {
    std::string web_url;
    std::string name;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5031", "127_0_0_1_5031"},
      {"https://127.0.0.1:5031", "127_0_0_1_5031"},
      {"https://accounts.example/eu/", "accounts_example_eu_"},
      {"x://y://z", "z"},
      {"caf\xC3\xA9.example", "caf__example"},
      {"\xF0\x9F\x98\x80", "_"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client_dir(store, c.web_url), fs::path("/local/client") / c.name) << c.web_url;
}

TEST(UpdateClient, ASiteAddressThatNamesNoSiteTouchesNothing) {
  TempDir dir;
  const Store store = dir.store();
  write_text_file(store.local_dir / "client" / "other_site" / "velmora-client.exe", "another's");
  write_text_file(store.local_dir / "client" / "other_site.lock", "");
  for (const std::string web_url : {"http://", "https://", "://"}) {
    RecordingEvents events;
    EXPECT_EQ(as_text(update_site_client(store, events, web_url)),
              std::unexpected("The accounts site address " + web_url + " names no site."));
    EXPECT_TRUE(events.events().empty()) << web_url;
  }
  EXPECT_EQ(read_text_file(store.local_dir / "client" / "other_site" / "velmora-client.exe"),
            "another's");
  EXPECT_TRUE(fs::exists(store.local_dir / "client" / "other_site.lock"));
}

// local_path takes a key relative to the prefix and gives its place below the folder, or nullopt
// if any piece between slashes is unfit. The update relies on this to pass over such keys.
TEST(LocalPath, RefusesEveryPieceThatCouldLeaveTheFolder) {
  const fs::path folder = "/client";
  EXPECT_EQ(local_path(folder, "a/b c/d.exe"), folder / "a" / "b c" / "d.exe");
  EXPECT_EQ(local_path(folder, "..."), folder / "...");
  // Empty pieces, "." and ".." are refused, as are colons and backslashes, which have a meaning in
  // Windows paths but are refused on every platform alike. The last key is given with its length
  // because a literal would otherwise end at the zero byte.
  for (const std::string_view rel_key : std::initializer_list<std::string_view>{
           "", "/", "a/", "/a", "a//b", ".", "a/./b", "..", "a/../b", "C:", "a:b", "a\\b",
           std::string_view("a\0b", 3)})
    EXPECT_EQ(local_path(folder, rel_key), std::nullopt) << rel_key;
}

// Windows (NTFS) compares names ignoring letter case, Linux by every byte: a kept path written
// in another case names the file on disk on Windows only.
#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

TEST(RemoveUnlisted, ComparesNamesAsTheFileSystemDoes) {
  struct Case {
    // Held as UTF-8 in u8string, which std::filesystem converts properly on both platforms; plain
    // char strings would be read in the local code page on Windows.
    std::u8string on_disk;
    std::u8string kept;
    bool stays;
  };
  // The accented pair shows that case is ignored beyond ASCII where the file system does so. The
  // last case shows that whole names are compared: starting with a kept name does not save a file.
  const Case cases[] = {
      {u8"data/a.pak", u8"data/a.pak", true},
      {u8"Data/a.pak", u8"data/a.pak", kNamesIgnoreCase},
      {u8"\u00e9t\u00e9/A.PAK", u8"\u00c9T\u00c9/a.pak", kNamesIgnoreCase},
      {u8"data/b.pak", u8"data/a.pak", false},
      {u8"data/a.pak.part", u8"data/a.pak", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text_file(dir.path() / c.on_disk, "x");
    // The kept set holds full paths below the folder, not keys relative to it.
    remove_unlisted(dir.path(), KeptSet{dir.path() / c.kept});
    EXPECT_EQ(fs::exists(dir.path() / c.on_disk), c.stays)
        << reinterpret_cast<const char*>(c.on_disk.c_str());
  }
}

// The expected values are the well-known digests of no bytes and of "abc". An empty file has a
// digest like any other, while a folder and a missing file both give nullopt, so a caller cannot
// tell those two apart.
TEST(FileDigest, HashesFilesAndNothingElse) {
  TempDir dir;
  write_text_file(dir.path() / "empty", "");
  write_text_file(dir.path() / "abc", "abc");
  struct Case {
    DigestKind kind;
    const char* empty;
    const char* abc;
  };
  const Case cases[] = {
      {DigestKind::sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::md5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_digest(dir.path() / "empty", c.kind), c.empty);
    EXPECT_EQ(file_digest(dir.path() / "abc", c.kind), c.abc);
    EXPECT_EQ(file_digest(dir.path(), c.kind), std::nullopt);
    EXPECT_EQ(file_digest(dir.path() / "missing", c.kind), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora
