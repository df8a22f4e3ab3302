// Passwords and tokens go where they must (the accounts site, sessions.json, account.token) and
// nowhere else: not into what velmora-cli prints, its events included, and not into error texts.
#include "cli_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::cli_store;
using testing::CliRun;
using testing::read_text_file;
using testing::run_cli;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// The wording is distinctive, so a match in some output is a real leak and no coincidence.
constexpr const char* kPassword = "Pw-only-the-site-sees-7f3a";
constexpr const char* kWrongPassword = "Pw-wrong-but-secret-91c2";
// Token-like texts that hostile answers carry; none of them may be repeated anywhere.
constexpr const char* kBrokenToken = "Tk-in-a-broken-answer-5e1d";
constexpr const char* kUnfitToken = "Tk unfit for a header 0b8e";

// The address is inserted as it is, so it must not contain characters that JSON needs escaped. The
// caller adds the braces.
std::string web_url_member(const std::string& url) { return R"("webUrl":")" + url + R"(")"; }

TEST(Secrets, NoPasswordOrTokenReachesTheOutputOfAnyCommand) {
  TempDir dir;
  const Store store = cli_store(dir);
  Site site;
  Site hostile;
  const std::string unreachable = testing::closed_url();

  const fs::path published = dir.path() / "published";
  write_text_file(published / "data" / "level.pak", "level data");
  fs::copy_file(VELMORA_STANDIN, published / "velmora-client.exe");
  ASSERT_TRUE(site.publish({.folder = published}));
  const fs::path own_game = dir.path() / "own" / "game";
  fs::create_directories(own_game.parent_path());
  fs::copy_file(VELMORA_STANDIN, own_game);
  // Both profiles use the same site and so the same session; they differ in whether the client is
  // the user's own or, with an empty path, the downloaded one.
  ASSERT_TRUE(write_settings(
      store, {{{"own", "Own", site.url(), "127.0.0.1:5017", own_game.string(), true, true},
               {"downloaded", "Downloaded", site.url(), "127.0.0.1:5017", "", false, false}},
              "own"}));

  const std::string at_site = web_url_member(site.url());
  // Ends inside the open string, so each case can append a password and then close the text
  // properly or break it on purpose.
  const std::string ann_with = R"(,"login":"ann","password":")";
  const std::string sign_up_args = "{" + at_site +
                                   R"(,"username":"ann","email":"ann@example.org","password":")" +
                                   kPassword + R"(","confirm":")" + kPassword + R"("})";
  // arrange runs directly before the command, so an answer it sets up cannot disturb the cases
  // before it. Cases that need none get the empty default.
  struct Case {
    const char* label;
    std::vector<std::string> words;
    int status;
    std::function<void()> arrange = [] {};
  };
  // The order matters, as the cases share one store and one site: the first sign_up creates the
  // account that the second finds taken, sign_in and play build on it, and sign_out comes last for
  // the check of the files. Status 1 is a refused or failed command, 2 unusable arguments.
  const Case cases[] = {
      {"sign_up", {"sign_up", sign_up_args}, 0},
      {"sign_up refused: the name is taken", {"sign_up", sign_up_args}, 1},
      {"sign_in refused", {"sign_in", "{" + at_site + ann_with + kWrongPassword + R"("})"}, 1},
      {"sign_in", {"sign_in", "{" + at_site + ann_with + kPassword + R"("})"}, 0},
      {"sign_in with arguments that are not JSON",
       {"sign_in", "{" + at_site + ann_with + kPassword},
       2},
      {"sign_in with text after the arguments",
       {"sign_in", "{" + at_site + ann_with + kPassword + R"(" x})"},
       2},
      {"sign_in with the password in a list",
       {"sign_in", "{" + at_site + R"(,"login":"ann","password":[")" + kPassword + R"("]})"},
       2},
      {"sign_in on a site out of reach",
       {"sign_in", "{" + web_url_member(unreachable) + ann_with + kPassword + R"("})"},
       1},
      {"sign_in answered with a cut token",
       {"sign_in", "{" + web_url_member(hostile.url()) + ann_with + kPassword + R"("})"},
       1,
       [&] { hostile.answer("/api/login", 200, std::string(R"({"token":")") + kBrokenToken); }},
      {"account", {"account", "{" + at_site + "}"}, 0},
      {"play the own client", {"play", R"({"profileId":"own"})"}, 0},
      {"play the downloaded client", {"play", R"({"profileId":"downloaded"})"}, 0},
      {"account answered with a token unfit for a header",
       {"account", "{" + at_site + "}"},
       0,
       [&] {
         // This answer is well-formed JSON and fails only by the spaces in its token, unlike the
         // cut one above, which does not parse.
         site.answer("/api/me", 200,
                     std::string(R"({"token":")") + kUnfitToken +
                         R"(","expires":99999999999,"account":{"username":"ann","email":"e"}})");
       }},
      {"sign_out", {"sign_out", "{" + at_site + "}"}, 0},
  };

  std::set<std::string> secrets = {kPassword, kWrongPassword, kBrokenToken, kUnfitToken};
  std::vector<std::pair<std::string, CliRun>> runs;
  for (const Case& c : cases) {
    c.arrange();
    runs.emplace_back(c.label, run_cli(dir, c.words));
    EXPECT_EQ(runs.back().second.status, c.status)
        << c.label << ": " << runs.back().second.out << runs.back().second.err;
    // Every token the launcher held at some point: stored, handed to the game, or sent back.
    for (const auto& [url, session] : load_sessions(store)) secrets.insert(session.token);
    // Collected after each command, because a later one may replace the token and the old value
    // would escape the search.
    if (fs::exists(store.data_dir / "account.token"))
      secrets.insert(read_text_file(store.data_dir / "account.token"));
    // The first seven characters are dropped before the rest counts as a secret, so a value that
    // is present must be at least that long, or substr throws.
    for (const auto& request : site.received())
      if (!request.authorization.empty()) secrets.insert(request.authorization.substr(7));
  }
  // Four secrets are fixed texts, so more than five means that at least two different tokens were
  // seen. Without them the searches below would prove little.
  ASSERT_GT(secrets.size(), 5u) << "no token was ever issued";

  // Searched only after the last run, so output is also checked for tokens that were collected
  // after it was printed.
  for (const auto& [label, run] : runs)
    for (const std::string& secret : secrets) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << label << " printed " << secret;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << label << " printed " << secret;
    }

  // The site saw the password only in the forms it is for, and tokens only in /api/me.
  for (const auto& request : site.received()) {
    const bool form = request.path == "/api/login" || request.path == "/api/register";
    // Both directions count: /api/me must carry a token, and other paths must not.
    EXPECT_EQ(!request.authorization.empty(), request.path == "/api/me") << request.path;
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(request.path.contains(secret)) << request.path;
      if (!form) {
        EXPECT_FALSE(request.body.contains(secret)) << request.path;
      }
    }
  }

  // Whatever file holds a token is the user's alone: the session and token files, and anything
  // kept or left beside them.
  std::vector<std::string> holding_tokens;
  for (const auto& entry : fs::recursive_directory_iterator(store.data_dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_text_file(entry.path());
    // The passwords are in the set too, so a file that kept one would be listed here and fail the
    // comparison at the end.
    if (std::ranges::none_of(secrets, [&](const std::string& s) { return text.contains(s); }))
      continue;
    holding_tokens.push_back(entry.path().filename().string());
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  // Directory iteration has no fixed order, so the names are sorted to give the comparison one.
  std::ranges::sort(holding_tokens);
  // The token file outlives sign_out, and no second file may hold a secret by then.
  EXPECT_EQ(holding_tokens, (std::vector<std::string>{"account.token"}))
      << "sessions.json holds no session after sign_out";
}

}  // namespace
}  // namespace velmora
