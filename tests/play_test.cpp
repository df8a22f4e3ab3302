// Play: which client starts, with which command line, working directory and token file, and
// what stops it, with the stand-in game client reporting what it was given.
#include "play.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::closed_url;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

constexpr const char* kStandIn = VELMORA_STANDIN;

// Two-second limits for the offline test, where nothing answers at the site's URL, so that a
// stalled connection ends the test soon. The clock is the real one.
const CheckOptions kImpatient{
    .limits = {.connect = std::chrono::seconds(2), .stall = std::chrono::seconds(2)},
    .now = platform::now_seconds};

// What the stand-in wrote beside itself, once it has run; null when it never did.
Json wait_for_report(const fs::path& game_folder) {
  const fs::path report = game_folder / "standin-run.json";
  // The client runs as its own process, so its report may appear after play has returned. Polling
  // 3000 times at 10 ms gives it about 30 seconds and goes on as soon as the file exists.
  for (int tries = 0; tries < 3000 && !fs::exists(report); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(report)) return nullptr;
  return *parse_json(read_text_file(report));
}

// The stand-in copied to `folder` under `name`, so that its report lands there.
fs::path install_stand_in(const fs::path& folder, const std::string& name = "game") {
  fs::create_directories(folder);
  // The copy keeps the permission bits of the source, so it can be run as it is; a test that needs
  // a client that cannot run has to take the bits away afterwards.
  fs::copy_file(kStandIn, folder / name, fs::copy_options::overwrite_existing);
  return folder / name;
}

Profile profile_for(const std::string& web_url, const std::string& own_exe) {
  return {.id = "p",
          .name = "P",
          .web_url = web_url,
          .address = "  127.0.0.1:5017 \t",
          .own_exe = own_exe,
          .log = false,
          .connect = false};
}

// A failed ASSERT returns from this helper and not from the test, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop there too.
void save_profile(const Store& store, const Profile& profile) {
  ASSERT_TRUE(write_settings(store, {{profile}, profile.id}));
}

// Overloads the launcher's own sign_up, which the body reaches through its braced third argument.
// Afterwards the store holds a session under exactly this web_url, which the tests read back with
// load_sessions.
void sign_up(const Store& store, const std::string& web_url, const std::string& username) {
  auto signed_up = sign_up(store, web_url, {username, "p@example.org", "p4ssword", "p4ssword"});
  ASSERT_TRUE(signed_up) << signed_up.error().error;
}

fs::path token_file(const Store& store) { return store.data_dir / "account.token"; }

TEST(Play, StartsTheOwnClientWithItsCommandLine) {
  struct Case {
    const char* label;
    bool log;
    bool connect;
    std::vector<std::string> tail;  // after the token file's path
  };
  // The connect flag swaps -velmora-address for -velmora-connect, and the log flag appends
  // -logFile. LOG stands for a path that is known once the pass has made its store.
  const Case cases[] = {
      {"no log, address", false, false, {"-velmora-address", "127.0.0.1:5017"}},
      {"log, connect", true, true, {"-velmora-connect", "127.0.0.1:5017", "-logFile", "LOG"}},
  };
  for (const Case& c : cases) {
    // A new site and folder for each case: a report or a logs folder left by an earlier case would
    // satisfy the checks below wrongly.
    Site site;
    TempDir dir;
    const Store store = dir.store();
    ASSERT_NO_FATAL_FAILURE(sign_up(store, site.url(), "ann_o"));
    const fs::path game = install_stand_in(dir.path() / "my game");
    // The path has a space inside, which must survive as part of one argument, and white space
    // around it, some of it multi-byte, which must be trimmed before the file is looked up.
    Profile profile = profile_for(site.url(), " \t" + game.string() + "\xE3\x80\x80 ");
    profile.log = c.log;
    profile.connect = c.connect;
    ASSERT_NO_FATAL_FAILURE(save_profile(store, profile));
    RecordingEvents events;

    const auto played = play(store, events, "p");
    ASSERT_TRUE(played) << c.label << ": " << played.error().text;
    const Json report = wait_for_report(game.parent_path());
    ASSERT_FALSE(report.is_null()) << c.label;

    std::vector<std::string> expected = {game.string(), "-velmora-name", "ann_o",
                                         "-velmora-token-file", token_file(store).string()};
    for (const std::string& arg : c.tail)
      expected.push_back(arg == "LOG" ? (store.data_dir / "logs" / "client.log").string() : arg);
    EXPECT_EQ(report["args"].get<std::vector<std::string>>(), expected) << c.label;
    EXPECT_EQ(report["cwd"], game.parent_path().string()) << c.label;
    // Compared with the session as stored after play, since play renews the token and the one from
    // the sign-up is out of date by now.
    EXPECT_EQ(report["token"], load_sessions(store).at(site.url()).token) << c.label;
    EXPECT_EQ(fs::is_directory(store.data_dir / "logs"), c.log) << c.label;
    // Starting the player's own client checks for no update, so no progress is reported.
    EXPECT_TRUE(events.events().empty()) << c.label;
  }
}

// Moves this process into `folder` for as long as it lives. The working directory is the whole
// process's: nothing else in the test may rely on it meanwhile.
class InFolder {
 public:
  // The old directory is remembered in the initialiser, before the body changes it; the other way
  // round the destructor would restore the wrong one.
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(before_); }
  // A copy would restore the directory a second time, at a moment when other code may have moved
  // on.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path before_;
};

TEST(Play, AnOwnClientInARelativeFolderIsFoundFromTheLaunchersWorkingDirectory) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_NO_FATAL_FAILURE(sign_up(store, site.url(), "ann_b"));
  const fs::path game = install_stand_in(dir.path() / "bin");
  ASSERT_NO_FATAL_FAILURE(save_profile(store, profile_for(site.url(), " bin/game\t")));
  RecordingEvents events;

  // Declared after dir, so it is destroyed first and the process has left the temporary folder by
  // the time that folder's owner goes.
  const InFolder in_dir(dir.path());
  const auto played = play(store, events, "p");
  ASSERT_TRUE(played) << played.error().text;
  const Json report = wait_for_report(game.parent_path());
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["args"][0], "bin/game");  // as typed, without the spaces
  // The client runs in bin, where the relative path bin/game would lead to bin/bin/game. The path
  // therefore has to be resolved against the launcher's directory, while the first argument stays
  // as typed.
  EXPECT_EQ(report["cwd"], game.parent_path().string());
  EXPECT_EQ(report["token"], load_sessions(store).at(site.url()).token);
}

TEST(Play, HandsTheRenewedTokenOverReadableByTheUserOnly) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_NO_FATAL_FAILURE(sign_up(store, site.url(), "ann_t"));
  const std::string first_token = load_sessions(store).at(site.url()).token;
  const fs::path game = install_stand_in(dir.path() / "g");
  ASSERT_NO_FATAL_FAILURE(save_profile(store, profile_for(site.url(), game.string())));
  RecordingEvents events;

  ASSERT_TRUE(play(store, events, "p"));
  const std::string renewed = load_sessions(store).at(site.url()).token;
  EXPECT_NE(renewed, first_token);
  EXPECT_EQ(read_text_file(token_file(store)), renewed);
  struct stat info {};
  ASSERT_EQ(::stat(token_file(store).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
  // and write for the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json report = wait_for_report(game.parent_path());
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["token"], renewed);
}

TEST(Play, RefusesBeforeStartingAnything) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_NO_FATAL_FAILURE(sign_up(store, site.url(), "ann_r"));
  write_text_file(token_file(store), "earlier");
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  const fs::path not_runnable = install_stand_in(dir.path() / "nx");
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* label;
    Profile profile;
    std::string profile_id;
    std::string error;
    bool token_written;
    bool asks_site;
  };
  // The rows follow the order in which play gives up. An unknown id (P is not p) and a URL without
  // a session (the added slash makes it another site) stop before any request. A path that is no
  // file is refused after the site was asked but before the token is written. A file without the
  // execute bit fails at the start itself, when the token file has already been replaced.
  const Case cases[] = {
      {"no such profile", profile_for(site.url(), folder.string()), "P",
       "This profile no longer exists.", false, false},
      {"no session", profile_for(site.url() + "/", folder.string()), "p", "Sign in first.", false,
       false},
      {"a folder", profile_for(site.url(), folder.string()), "p",
       folder.string() + " is not a file.", false, true},
      {"missing", profile_for(site.url(), (folder / "none").string()), "p",
       (folder / "none").string() + " is not a file.", false, true},
      {"not runnable", profile_for(site.url(), not_runnable.string()), "p",
       "Cannot start " + not_runnable.string() + ": Permission denied", true, true},
  };
  for (const Case& c : cases) {
    write_text_file(token_file(store), "earlier");
    ASSERT_NO_FATAL_FAILURE(save_profile(store, c.profile));
    // The site is shared by the cases and its request log grows, so each case compares against the
    // count from just before its own play.
    const std::size_t requests = site.received().size();
    RecordingEvents events;
    EXPECT_EQ(testing::as_text(play(store, events, c.profile_id)), std::unexpected(c.error))
        << c.label;
    EXPECT_EQ(read_text_file(token_file(store)) != "earlier", c.token_written) << c.label;
    EXPECT_TRUE(events.events().empty()) << c.label;
    EXPECT_EQ(site.received().size() > requests, c.asks_site) << c.label;
  }
  EXPECT_FALSE(fs::exists(not_runnable.parent_path() / "standin-run.json"));
}

TEST(Play, OfflineTheOwnClientStartsButTheDownloadedOneCannotBeUpdated) {
  TempDir dir;
  const Store store = dir.store();
  const std::string web_url = closed_url();
  // The session is stored directly, as there is no site to sign up at. It expires 60 seconds from
  // now, so it is still valid when play cannot renew it, and the token "kept" is handed over
  // unchanged.
  ASSERT_TRUE(set_session(
      store, web_url, Signed{"kept", platform::now_seconds() + 60, "ann lee", "a@example.org"}));
  const fs::path game = install_stand_in(dir.path() / "g");
  RecordingEvents events;

  ASSERT_NO_FATAL_FAILURE(save_profile(store, profile_for(web_url, game.string())));
  EXPECT_TRUE(play(store, events, "p", {.check = kImpatient}));
  const Json report = wait_for_report(game.parent_path());
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["token"], "kept");
  // Argument 0 is the program and 1 is -velmora-name; the name with its space must arrive as one
  // argument.
  EXPECT_EQ(report["args"][2], "ann lee");

  ASSERT_NO_FATAL_FAILURE(save_profile(store, profile_for(web_url, "   ")));
  const auto downloaded = play(store, events, "p", {.check = kImpatient});
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().text.starts_with("Cannot reach " + web_url + ": "))
      << downloaded.error().text;
  // Both plays share this recorder, so a single event also shows that the own client's start sent
  // none.
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(compact(events.events()[0].payload),
            R"({"stage":"checking","file":"","done":0,"total":0,"received":0,"profileId":"p"})");
}

TEST(Play, AnOwnClientOfSpacesMeansTheDownloadedOneMadeRunnable) {
  Site site;
  TempDir dir;
  const Store store = dir.store();
  install_stand_in(dir.path() / "published", "velmora-client.exe");
  // Leaves the published program without an execute bit, so the report below can appear only if
  // the installed copy was made runnable.
  fs::permissions(dir.path() / "published" / "velmora-client.exe", fs::perms::owner_read);
  ASSERT_TRUE(site.publish({.folder = dir.path() / "published", .prefix = "v1/", .page_size = 9}));
  ASSERT_NO_FATAL_FAILURE(sign_up(store, site.url(), "ann_d"));
  ASSERT_NO_FATAL_FAILURE(save_profile(store, profile_for(site.url(), " \t ")));
  RecordingEvents events;

  const auto played = play(store, events, "p");
  ASSERT_TRUE(played) << played.error().text;
  const fs::path folder = client_dir(store, site.url());
  const Json report = wait_for_report(folder);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["args"][0], (folder / "velmora-client.exe").string());
  EXPECT_EQ(report["cwd"], folder.string());
  EXPECT_EQ(events.events().back().payload["stage"], "ready");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  // The literals are split because a hex escape takes every hex digit after it: written together,
  // \xA0 and the letter a would be read as one escape. The spaces between a, b and c must stay.
  EXPECT_EQ(trim_space(" \t\r\n\v\f\xC2\xA0"
                       "a b\xE2\x80\x83"
                       "c\xE3\x80\x80\xC2\x85"),
            "a b\xE2\x80\x83"
            "c");
  EXPECT_EQ(trim_space("\xE2\x80\x8B"
                       "a"),
            "\xE2\x80\x8B"
            "a");  // a zero-width space is no space
  // Nothing but white space becomes empty, which is how an own client of spaces comes to mean the
  // downloaded one.
  EXPECT_EQ(trim_space("   "), "");
}

}  // namespace
}  // namespace velmora
