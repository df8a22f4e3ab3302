// The command-line tool as a maintainer uses it: a real process on real folders.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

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

}  // namespace
}  // namespace velmora
