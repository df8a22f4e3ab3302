// The command-line tool as a maintainer uses it: a real process on real folders.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

using testing::read_text_file;
using testing::TempDir;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char ch : text) result += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return result + "'";
}

CliRun run_cli(const TempDir& dir, const std::vector<std::string>& words) {
  std::string command = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=" + quoted(dir.path()) + " " +
                        quoted(VELMORA_CLI);
  for (const auto& word : words) command += " " + quoted(word);
  const auto out = dir.path() / "out.txt";
  const auto err = dir.path() / "err.txt";
  command += " >" + quoted(out) + " 2>" + quoted(err);
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(out), read_text_file(err)};
}

// velmora-devsite as its own process on a free port, ended by SIGTERM.
class DevsiteProcess {
 public:
  DevsiteProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char program[] = VELMORA_DEVSITE;
    char port[] = "--port";
    char any[] = "0";
    char* argv[] = {program, port, any, nullptr};
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The first line names the site; it comes once the site answers.
    if (FILE* lines = ::fdopen(out[0], "r")) {
      char line[256] = "";
      if (std::fgets(line, sizeof line, lines)) url_ = std::string(line, std::strcspn(line, "\n"));
      std::fclose(lines);
    }
  }
  ~DevsiteProcess() { stop(); }
  const std::string& url() const { return url_; }
  // The exit status, once it has ended.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

TEST(Cli, SettingsWithEmptyFoldersPrintsTheDefaultsAndCreatesNothing) {
  TempDir dir;
  const CliRun run = run_cli(dir, {"settings"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, compact(to_json(default_settings())) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config"));
}

TEST(Cli, RejectionsPrintTheErrorValueAndExitOne) {
  TempDir dir;
  const CliRun run =
      run_cli(dir, {"save_settings", R"({"settings":{"profiles":[],"selected":"x"}})"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\"Keep at least one profile.\"\n");
  EXPECT_EQ(run_cli(dir, {"nosuch"}).out, "\"Command nosuch not found\"\n");
}

TEST(Cli, UsesTheLaunchersFolders) {
  TempDir dir;
  ASSERT_EQ(run_cli(dir, {"sign_out", R"({"webUrl":"http://a"})"}).status, 0);
  EXPECT_EQ(read_text_file(dir.path() / ".config/com.harrowglint.velmora.launcher/sessions.json"),
            "{}");
}

TEST(Cli, BadArgumentsExitTwoWithAMessage) {
  TempDir dir;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"settings", "[1]"}, {"settings", "{"}, {"a", "{}", "x"}}) {
    const CliRun run = run_cli(dir, words);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.err.starts_with("velmora-cli: ")) << run.err;
  }
}

TEST(Cli, SignsUpChecksTheAccountAndSignsOutOnTheDevsite) {
  TempDir dir;
  DevsiteProcess site;
  ASSERT_TRUE(site.url().starts_with("http://127.0.0.1:")) << site.url();
  const std::string web_url = R"({"webUrl":")" + site.url() + R"(")";
  const std::string account = R"({"username":"ann","email":"ann@example.org"})";
  const std::string password = "s3cret-pass";

  std::vector<CliRun> runs;
  runs.push_back(run_cli(
      dir,
      {"sign_up", web_url + R"(,"username":"ann","email":"ann@example.org",)" + R"("password":")" +
                      password + R"(","confirm":")" + password + R"("})"}));
  runs.push_back(run_cli(dir, {"account", web_url + "}"}));
  runs.push_back(run_cli(dir, {"sign_out", web_url + "}"}));
  runs.push_back(run_cli(dir, {"account", web_url + "}"}));

  // Exactly these lines and nothing else: no password or token is ever printed.
  const std::string expected[] = {account, account, "null", "null"};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, 0) << i;
    EXPECT_EQ(runs[i].out, expected[i] + "\n") << i;
    EXPECT_EQ(runs[i].err, "") << i;
  }
  EXPECT_EQ(site.stop(), 0);
}

}  // namespace
}  // namespace velmora
