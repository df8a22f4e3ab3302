// Signed releases through the whole update: the bucket's manifest, signed by the publisher's key
// (velmora-publish's own signing), decides what is installed and what vouches for it; the pin
// decides which manifests are taken at all. Real sites on loopback, real files.
#include "release.hpp"
#include "blocks.hpp"
#include "play.hpp"
#include "publish.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using publish::SigningKey;
using testing::as_text;
using testing::check_bucket;
using testing::client_files;
using testing::client_files_asked;
using testing::progress_of;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

using Result = std::expected<void, std::string>;
const Result kSucceeded;

const std::map<std::string, std::string> kClient = {
    {"velmora-client.exe", "the program"},
    {"data/big.pak", std::string(300'000, 'b')},
    {"data/maps/one.map", "first map"},
};

constexpr std::uint64_t kADay = 24 * 60 * 60;

SigningKey new_key() {
  auto key = SigningKey::generate();
  EXPECT_TRUE(key) << key.error();
  return std::move(*key);
}

class SignedReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, content] : kClient) write_text_file(published() / path, content);
    sign(1, key);
  }

  fs::path published() const { return dir.path() / "bucket"; }
  Store store() const { return dir.store(); }
  fs::path client() const { return client_dir(store(), site.url()); }
  std::string manifest_url() const {
    return site.bucket_url() + "/game/" + std::string(kReleaseManifest);
  }

  // The published folder's files released as `version` and signed by `by`, published with its
  // manifest.
  void sign(std::uint64_t version, const SigningKey& by, std::vector<KeyRotation> rotations = {},
            std::uint64_t expires = platform::now_seconds() + kADay) {
    fs::remove(published() / kReleaseManifest);
    auto files = publish::files_of(published());
    ASSERT_TRUE(files) << files.error();
    put_manifest(by.sign_release({version, expires, std::move(*files)}, std::move(rotations)));
  }

  void put_manifest(const velmora::SignedRelease& manifest) {
    write_text_file(published() / kReleaseManifest, manifest_text(manifest));
    republish();
  }

  void republish() {
    ASSERT_TRUE(site.publish({.folder = published(), .prefix = "game/", .page_size = 2}));
  }

  Result update(RecordingEvents& events) {
    return as_text(update_site_client(
        store(), events, site.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)}}));
  }
  Result update() {
    RecordingEvents events;
    return update(events);
  }

  std::optional<ReleasePin> pin() const {
    const ReleasePins pins = load_release_pins(store());
    const auto found = pins.find(client().filename().string());
    if (found == pins.end()) return std::nullopt;
    return found->second;
  }

  // Whether the bucket was listed, from its `since`th request on.
  bool listed(std::size_t since = 0) const {
    const auto received = site.received();
    return std::any_of(received.begin() + static_cast<std::ptrdiff_t>(since), received.end(),
                       [](const auto& request) { return request.path == "/bucket"; });
  }

  TempDir dir;
  Site site;
  SigningKey key = new_key();
};

// The store's ETags vouch for nothing here: an object uploaded in parts, or one whose listed ETag
// is wrong, installs by the manifest's digest. The listing is never asked for, the manifest never
// becomes a file of the client, and the clean-up keeps exactly what the manifest names.
// Whether `file` appears within a few seconds.
bool wait_for(const fs::path& file) {
  for (int tries = 0; tries < 500 && !fs::exists(file); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(file);
}

TEST_F(SignedReleases, InstallsWhatTheReleaseNamesByItsDigestsAndPinsItsKey) {
  site.list_etag("game/data/big.pak", digest_hex(DigestKind::md5, "parts") + "-3");
  site.list_etag("game/data/maps/one.map", sha256_hex("something else"));
  RecordingEvents first;
  ASSERT_EQ(update(first), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
  EXPECT_FALSE(listed());
  EXPECT_EQ(progress_of(first).back().stage, "ready");

  const auto manifest = read_manifest(read_text_file(published() / kReleaseManifest));
  EXPECT_EQ(pin(),
            (ReleasePin{key.public_key(), 1, files_digest(*read_release(manifest->release))}));
  struct stat info {};
  ASSERT_EQ(::stat((store().data_dir / "releases.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  write_text_file(client() / "unnamed.txt", "named by no release");
  RecordingEvents second;
  ASSERT_EQ(update(second), kSucceeded);
  EXPECT_EQ(progress_of(second),
            (std::vector<Progress>{{"checking", "", 0, 0}, {"ready", "", 0, 0}}));
  EXPECT_EQ(client_files(client()), kClient);
}

// A local file whose size is not the one the release signed cannot be the file, and is fetched
// again without being read, even by a check that hashes every file; one of the signed size is
// read, and is fetched again when it differs.
TEST_F(SignedReleases, ALocalFileOfAnotherSizeIsFetchedWithoutBeingRead) {
  ASSERT_EQ(update(), kSucceeded);
  write_text_file(client() / "data/big.pak", std::string(300'001, 'b'));
  write_text_file(client() / "data/maps/one.map", "first mop");
  std::atomic<int> hashed = 0;
  RecordingEvents events;
  const auto updated = update_site_client(
      store(), events, site.url(),
      {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)},
       .check_in_full = true,
       .seam = [&](UpdatePoint point, const std::stop_token&) {
         if (point == UpdatePoint::hashing) ++hashed;
       }});
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(hashed, static_cast<int>(kClient.size()) - 1);
  EXPECT_EQ(client_files(client()), kClient);
}

// The bucket swaps a file (its listed ETag with it) behind a release it cannot sign: the client
// that is current stays as it is, and a local copy that must be fetched again is refused as
// damaged rather than replaced by the bucket's bytes.
TEST_F(SignedReleases, AFileSwappedBehindTheReleaseNeverLands) {
  ASSERT_EQ(update(), kSucceeded);
  write_text_file(published() / "data/maps/one.map", "the bucket's own map");
  republish();
  EXPECT_EQ(update(), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);

  write_text_file(client() / "data/maps/one.map", "damaged on disk");
  EXPECT_EQ(update(), std::unexpected(site.bucket_url() +
                                      "/game/data/maps/one.map came damaged: try again."));
  EXPECT_EQ(read_text_file(client() / "data/maps/one.map"), "damaged on disk");
}

// After version 2 was installed with `key`, each of these manifests is refused with its text
// before anything is fetched, deleted or pinned: the client stays exactly as it was.
TEST_F(SignedReleases, AReleaseThatCannotBeTrustedChangesNothing) {
  sign(2, key);
  ASSERT_EQ(update(), kSucceeded);
  const std::string url = manifest_url();
  const SigningKey other = new_key();
  const SigningKey third = new_key();
  const struct {
    const char* label;
    std::function<void()> publish;
    std::string refusal;
  } cases[] = {
      {"a digest changed after signing",
       [&] {
         auto manifest = read_manifest(read_text_file(published() / kReleaseManifest));
         auto release = read_release(manifest->release);
         release->files[0].sha256 = sha256_hex("another program");
         manifest->release = release_text(*release);
         put_manifest(*manifest);
       },
       url + " does not match its signature: the published client may have been tampered with."},
      {"another key", [&] { sign(3, other); },
       url + " is signed by another key than this site's releases: the published client may "
             "have been tampered with."},
      {"a rotation that another key signed", [&] { sign(3, third, {other.rotate_to(third)}); },
       url + " is signed by another key than this site's releases: the published client may "
             "have been tampered with."},
      {"an older version", [&] { sign(1, key); },
       url + " is version 1, older than version 2 installed from this site."},
      {"the same version with other files",
       [&] {
         write_text_file(published() / "data/maps/two.map", "second map");
         sign(2, key);
       },
       url + " is version 2 with other files than version 2 installed from this site."},
      {"expired", [&] { sign(3, key, {}, 86400 * 365); },
       url + " expired on 1971-01-01: the publisher must sign the release again."},
      {"no manifest any more",
       [&] {
         fs::remove(published() / kReleaseManifest);
         republish();
       },
       url + " is missing, though this site's releases are signed: the published client may "
             "have been tampered with."},
      // Last: no knob takes this answer back.
      {"the manifest forbidden, as a store answers for a missing key",
       [&] {
         fs::remove(published() / kReleaseManifest);
         republish();
         site.answer("/bucket/game/" + std::string(kReleaseManifest), 403,
                     "<Error><Code>AccessDenied</Code></Error>", "application/xml");
       },
       url + " is missing, though this site's releases are signed: the published client may "
             "have been tampered with."},
  };
  write_text_file(client() / "unnamed.txt", "named by no release");
  const auto before = client_files(client());
  const auto pinned = pin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.publish();
    const std::size_t asked = site.received().size();
    RecordingEvents events;
    const auto updated = update_site_client(store(), events, site.url());
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text, c.refusal);
    EXPECT_EQ(updated.error().kind, ErrorKind::bad_publication);
    EXPECT_EQ(progress_of(events), (std::vector<Progress>{{"checking", "", 0, 0}}));
    EXPECT_EQ(client_files_asked(site, asked), std::vector<std::string>{});
    EXPECT_EQ(client_files(client()), before);
    EXPECT_EQ(pin(), pinned);
    fs::remove(published() / "data/maps/two.map");
    sign(2, key);
  }
}

// The pinned key hands over to the next in a rotation it signed, and that one to the next: a
// player who skipped releases follows the whole chain, and the old key is no longer taken.
TEST_F(SignedReleases, AKeyRotationSignedByThePinnedKeyIsFollowed) {
  TempDir skipping;  // a player who will skip the second release
  RecordingEvents events;
  ASSERT_EQ(update(), kSucceeded);
  ASSERT_TRUE(update_site_client(skipping.store(), events, site.url()));
  const SigningKey second = new_key();
  const SigningKey third = new_key();
  const std::vector<KeyRotation> chain = {key.rotate_to(second), second.rotate_to(third)};
  sign(2, second, {chain[0]});
  ASSERT_EQ(update(), kSucceeded);
  EXPECT_EQ(pin()->key, second.public_key());

  sign(3, key);
  EXPECT_FALSE(update());
  EXPECT_EQ(pin()->key, second.public_key());

  sign(3, third, chain);
  const auto skipped = update_site_client(skipping.store(), events, site.url());
  EXPECT_TRUE(skipped) << skipped.error().text;
  ASSERT_EQ(update(), kSucceeded);
  EXPECT_EQ(pin()->key, third.public_key());
  EXPECT_EQ(pin()->version, 3u);
}

// The publisher's check reads the release as a launcher does, then the bucket against it: what
// is missing or listed with another size, and with --deep, bytes that are not the release's.
TEST_F(SignedReleases, ThePublishersCheckHoldsTheBucketToTheRelease) {
  site.list_etag("game/data/big.pak", digest_hex(DigestKind::md5, "parts") + "-3");
  const std::string summary = "release 1 signed by " + key.public_key() + ": 3 files, ";
  EXPECT_EQ(check_bucket(site, dir), std::pair(0, summary + "0 that cannot be installed\n"));
  EXPECT_EQ(check_bucket(site, dir, "--deep --key " + key.public_key()),
            std::pair(0, summary + "0 that cannot be installed\n"));

  EXPECT_EQ(check_bucket(site, dir, "--key " + new_key().public_key()),
            std::pair(1, manifest_url() + " is signed by another key than this site's releases: "
                                          "the published client may have been tampered with.\n"));
  write_text_file(published() / "data/maps/one.map", "another map");
  fs::remove(published() / "velmora-client.exe");
  republish();
  EXPECT_EQ(check_bucket(site, dir),
            std::pair(1,
                      "game/data/maps/one.map: listed with 11 bytes, the release names 9\n"
                      "game/velmora-client.exe: named by the release, missing from the bucket\n" +
                          summary + "2 that cannot be installed\n"));
  write_text_file(published() / "data/maps/one.map", "other map");
  write_text_file(published() / "velmora-client.exe", "the program");
  republish();
  EXPECT_EQ(check_bucket(site, dir, "--deep"),
            std::pair(1,
                      "game/data/maps/one.map: its bytes do not have the SHA-256 the release "
                      "names\n" +
                          summary + "1 that cannot be installed\n"));
}

// `velmora-publish` with `words`: its exit status and what it printed.
std::pair<int, std::string> velmora_publish(const TempDir& dir, const std::string& words) {
  const fs::path out = dir.path() / "publish.txt";
  const std::string command =
      std::string(VELMORA_PUBLISH) + " " + words + " >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(out)};
}

// The publisher's program: a key that only its owner may read and that is never overwritten, and
// a signed folder that a launcher trusts; what no launcher could install is never signed.
TEST_F(SignedReleases, ThePublishersProgramSignsWhatALauncherTrusts) {
  const fs::path key_file = dir.path() / "release.key";
  const auto [made, line] = velmora_publish(dir, "keygen '" + key_file.string() + "'");
  ASSERT_EQ(made, 0) << line;
  ASSERT_TRUE(read_public_key(line.substr(0, line.size() - 1))) << line;
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string key_text = read_text_file(key_file);
  EXPECT_EQ(velmora_publish(dir, "keygen '" + key_file.string() + "'").first, 1);
  EXPECT_EQ(read_text_file(key_file), key_text);

  const std::string sign =
      "sign --key '" + key_file.string() + "' --version 7 '" + published().string() + "'";
  ASSERT_EQ(velmora_publish(dir, sign).first, 0);
  const auto trusted =
      trust_release("here", read_text_file(published() / kReleaseManifest),
                    ReleasePin{line.substr(0, line.size() - 1), 6, ""}, platform::now_seconds());
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->release.version, 7u);
  EXPECT_EQ(trusted->release.files.size(), kClient.size());

  const struct {
    const char* label;
    std::function<void()> prepare;
    std::string words;
    int status;
  } refusals[] = {
      {"no version", [] {}, "sign --key '" + key_file.string() + "' '" + published().string() + "'",
       2},
      {"a link in the folder",
       [&] { fs::create_symlink("/etc/hostname", published() / "data" / "linked"); }, sign, 1},
      {"a name whose part file no file system takes",
       [&] {
         fs::remove(published() / "data" / "linked");
         write_text_file(published() / "data" / std::string(252, 'n'), "x");
       },
       sign, 1},
      {"no program",
       [&] {
         fs::remove(published() / "data" / std::string(252, 'n'));
         fs::remove(published() / kClientExe);
       },
       sign, 1},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    c.prepare();
    EXPECT_EQ(velmora_publish(dir, c.words).first, c.status);
  }
}

// A cut download resumes from its part file in a signed release too: the range of the rest must
// carry the ETag that the store answered the first bytes with, which is no digest of the release's.
TEST_F(SignedReleases, ACutDownloadResumesWithTheStoresOwnETag) {
  const std::string object = "game/data/huge.pak";
  constexpr std::size_t kSize = 3 << 20;
  constexpr std::size_t kCut = 2 << 20;
  write_text_file(published() / "data/huge.pak", std::string(kSize, 'h'));
  sign(1, key);
  const std::string etag = digest_hex(DigestKind::md5, "parts") + "-3";
  site.store_etag(object, etag);
  site.cut_object(object, kCut, 1);
  ASSERT_EQ(update(), kSucceeded);
  EXPECT_EQ(read_text_file(client() / "data/huge.pak"), std::string(kSize, 'h'));
  std::vector<devsite::Received> asked;
  for (const auto& request : site.received())
    if (request.path == "/bucket/" + object) asked.push_back(request);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(kCut) + "-");
  EXPECT_EQ(asked[1].if_range, "\"" + etag + "\"");
  EXPECT_EQ(site.object_bytes_sent(object), kSize);
}

// What a signed release names is placed as a listing's keys are: a path that would leave the
// client folder names no file and is left out. A manifest that never ends is cut at its bound.
TEST_F(SignedReleases, ASignedReleaseIsHeldToTheClientFolderAndItsBounds) {
  auto files = publish::files_of(published());
  ASSERT_TRUE(files);
  const std::string outside = "velmora-release-escape-" + std::to_string(::getpid());
  for (const std::string& path : {"../" + outside, "/" + outside, "data/../../" + outside})
    files->push_back({path, 1, sha256_hex("x")});
  put_manifest(key.sign_release({1, platform::now_seconds() + kADay, *files}));
  ASSERT_EQ(update(), kSucceeded);
  EXPECT_EQ(client_files(client()), kClient);
  EXPECT_FALSE(fs::exists(client().parent_path() / outside));
  EXPECT_FALSE(fs::exists(fs::path("/") / outside));

  site.endless("/bucket/game/" + std::string(kReleaseManifest));
  EXPECT_EQ(update(), std::unexpected(manifest_url() + ": the answer is longer than " +
                                      std::to_string(kMaxReleaseManifest) + " bytes"));
  EXPECT_EQ(client_files(client()), kClient);
}

// A site that never signed is read from its listing, as before signed releases: also where the
// store forbids reading a key it does not hold. A store that fails on the manifest is no site
// without one, and the update ends there.
TEST_F(SignedReleases, ASiteWithoutReleasesIsReadFromItsListing) {
  fs::remove(published() / kReleaseManifest);
  republish();
  const std::string path = "/bucket/game/" + std::string(kReleaseManifest);
  const struct {
    const char* label;
    int status;
    Result outcome;
  } cases[] = {
      {"missing", 404, kSucceeded},
      {"forbidden", 403, kSucceeded},
      {"failing", 503, std::unexpected(manifest_url() + ": The requested URL returned error: 503")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(client());
    if (c.status != 404) site.answer(path, c.status, "<Error/>", "application/xml");
    const std::size_t before = site.received().size();
    EXPECT_EQ(update(), c.outcome);
    EXPECT_EQ(listed(before), c.outcome.has_value());
    EXPECT_EQ(client_files(client()).size(), c.outcome ? kClient.size() : 0u);
    EXPECT_EQ(pin(), std::nullopt);
  }
}

// A large file is signed with a block index beside it, named by the release with its size and
// digest; signing again indexes no index, and a launcher installs the client without them.
TEST_F(SignedReleases, ALargeFileIsSignedWithItsBlockIndex) {
  const std::string large(kBlockIndexFrom + 5, 'L');
  write_text_file(published() / "data/large.pak", large);
  for (int signing = 0; signing < 2; ++signing) {
    SCOPED_TRACE(signing == 0 ? "first signing" : "signed again");
    ASSERT_TRUE(publish::sign_folder(published(), key, {.version = 2, .expires_days = 1}));
    const auto manifest = read_manifest(read_text_file(published() / kReleaseManifest));
    const auto release = read_release(manifest->release);
    ASSERT_TRUE(release);
    ASSERT_EQ(release->files.size(), kClient.size() + 1);
    for (const ReleaseFile& file : release->files) {
      SCOPED_TRACE(file.path);
      EXPECT_EQ(file.blocks.has_value(), file.path == "data/large.pak");
    }
    const auto& indexed = *std::ranges::find(release->files, "data/large.pak", &ReleaseFile::path);
    const std::string index = read_text_file(published() / "data/large.pak.blocks");
    EXPECT_EQ(indexed.blocks, (BlockIndexRef{index.size(), sha256_hex(index)}));
    const auto read = read_index(index);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file_size, large.size());
    EXPECT_EQ(read->blocks.size(), large.size() / kBlockSize);
  }
  republish();
  ASSERT_EQ(update(), kSucceeded);
  auto expected = kClient;
  expected.emplace("data/large.pak", large);
  EXPECT_EQ(client_files(client()), expected);
}

// The production site's key is built in: even a first install takes only releases that it
// signed, and never none.
TEST_F(SignedReleases, AKeyBuiltInIsTrustedFromTheFirstInstall) {
  const SigningKey other = new_key();
  const struct {
    const char* label;
    std::function<void()> publish;
    std::optional<std::string> refusal;
  } cases[] = {
      {"signed by the key built in", [] {}, std::nullopt},
      {"signed by another key", [&] { sign(1, other); },
       manifest_url() + " is signed by another key than this site's releases: the published "
                        "client may have been tampered with."},
      {"not signed",
       [&] {
         fs::remove(published() / kReleaseManifest);
         republish();
       },
       manifest_url() + " is missing, though this site's releases are signed: the published "
                        "client may have been tampered with."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.publish();
    TempDir first;
    RecordingEvents events;
    UpdateOptions options;
    options.pins = first.store();
    options.built_in_key = key.public_key();
    UpdateJob job(client_dir(first.store(), site.url()), events, std::move(options));
    const auto updated = job.update_from_site(site.url());
    if (c.refusal) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().text, *c.refusal);
      EXPECT_FALSE(fs::exists(job.folder()));
    } else {
      EXPECT_TRUE(updated) << updated.error().text;
    }
  }
}

// A bucket taken over after a signed release was installed: its program (and its listed ETag)
// swapped for another's, with the manifest left as it was, taken away, or signed anew by the
// taker's key. Play never runs the other program, and the installed client stays.
TEST_F(SignedReleases, ABucketTakenOverNeverRunsItsProgram) {
  const fs::path evil_marker = client() / "the other program ran";
  const std::string other_program =
      "#!/bin/sh\ntouch \"$(dirname \"$0\")/the other program ran\"\n";
  fs::copy_file(VELMORA_STANDIN, published() / kClientExe, fs::copy_options::overwrite_existing);
  sign(1, key);
  const Profile profile{.id = "p",
                        .name = "P",
                        .web_url = site.url(),
                        .address = "127.0.0.1:5017",
                        .own_exe = "",
                        .log = false,
                        .connect = false};
  ASSERT_TRUE(write_settings(store(), {{profile}, "p"}));
  ASSERT_TRUE(sign_up(store(), site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  RecordingEvents events;
  ASSERT_TRUE(play(store(), events, "p"));
  const fs::path report = client() / "standin-run.json";
  ASSERT_TRUE(wait_for(report));
  const std::string installed = read_text_file(client() / kClientExe);

  const SigningKey taker = new_key();
  const struct {
    const char* label;
    std::function<void()> take_over;
    std::optional<std::string> refusal;  // none: the installed client starts
  } cases[] = {
      {"the manifest left as it was", [] {}, std::nullopt},
      {"the manifest taken away", [&] { fs::remove(published() / kReleaseManifest); },
       manifest_url() + " is missing, though this site's releases are signed: the published "
                        "client may have been tampered with."},
      {"the manifest signed by the taker",
       [&] {
         fs::remove(published() / kReleaseManifest);
         auto files = publish::files_of(published());
         write_text_file(
             published() / kReleaseManifest,
             manifest_text(taker.sign_release({2, platform::now_seconds() + kADay, *files})));
       },
       manifest_url() + " is signed by another key than this site's releases: the published "
                        "client may have been tampered with."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string kept = read_text_file(published() / kReleaseManifest);
    write_text_file(published() / kClientExe, other_program);
    c.take_over();
    republish();
    fs::remove(report);
    const auto played = play(store(), events, "p");
    if (c.refusal) {
      ASSERT_FALSE(played);
      EXPECT_EQ(played.error().text, *c.refusal);
    } else {
      EXPECT_TRUE(played) << played.error().text;
      EXPECT_TRUE(wait_for(report));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(evil_marker));
    EXPECT_EQ(read_text_file(client() / kClientExe), installed);
    fs::copy_file(VELMORA_STANDIN, published() / kClientExe, fs::copy_options::overwrite_existing);
    write_text_file(published() / kReleaseManifest, kept);
    republish();
  }
}

}  // namespace
}  // namespace velmora
