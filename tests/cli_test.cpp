// The command-line tool as a maintainer uses it: a real process on real folders.
#include "build_config.hpp"
#include "cli_support.hpp"
#include "test_support.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

namespace velmora {
namespace {

using testing::CliRun;
using testing::DevsiteProcess;
using testing::read_text_file;
using testing::run_cli;
using testing::TempDir;

// Reading the settings must not write them: the defaults are printed from memory, and the
// configuration folder still doesn't exist afterwards.
TEST(Cli, SettingsWithEmptyFoldersPrintsTheDefaultsAndCreatesNothing) {
  TempDir dir;
  const CliRun run = run_cli(dir, {"settings"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, compact(to_json(default_settings())) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config"));
}

// A rejection is a result of the command, so its JSON text goes to standard output with status 1.
// Calls that are themselves wrong get status 2 and a message on standard error.
TEST(Cli, RejectionsPrintTheErrorValueAndExitOne) {
  TempDir dir;
  const CliRun run =
      run_cli(dir, {"save_settings", R"({"settings":{"profiles":[],"selected":"x"}})"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\"Keep at least one profile.\"\n");
}

TEST(Cli, UsesTheLaunchersFolders) {
  TempDir dir;
  // Signing out where nobody is signed in still writes the sessions file, which makes it a cheap
  // way to see which folder the tool uses.
  ASSERT_EQ(run_cli(dir, {"sign_out", R"({"webUrl":"http://a"})"}).status, 0);
  EXPECT_EQ(read_text_file(dir.path() / ".config/com.harrowglint.velmora.launcher/sessions.json"),
            "{}");
}

TEST(Cli, HelpNamesEveryCommandWithTheKeysItTakes) {
  TempDir dir;
  const CliRun run = run_cli(dir, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const auto& [name, arguments] : command_usage()) {
    // The spaces on both sides keep a name from being found merely as a part of a longer one.
    EXPECT_NE(run.out.find("  " + std::string(name) + " "), std::string::npos) << name;
    // The first key the help names is the one a call without arguments is refused for.
    if (arguments == "{}") continue;
    // Cuts out the text between the first two quotes. For {"profileId":ID} the start is 2 and the
    // closing quote is at 11, which gives the nine characters of profileId.
    const std::size_t start = arguments.find('"') + 1;
    const std::string key(arguments.substr(start, arguments.find('"', start) - start));
    // Called in this process with an empty object, so the refusal comes straight from the command
    // layer and must name the same key as the help does.
    const Answer answer = testing::call(dir.store(), name, Json::object());
    EXPECT_NE(answer.json.find("`" + key + "`"), std::string::npos) << name << " " << key;
  }
}

TEST(Cli, BadArgumentsExitTwoWithAMessage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> input;
  };
  // In order: no command at all, arguments that are JSON but no object, arguments that are no
  // JSON, one word too many, and then the same kind of check for arguments read from standard
  // input.
  const Case cases[] = {
      {{}, {}},
      {{"settings", "[1]"}, {}},
      {{"settings", "{"}, {}},
      {{"a", "{}", "x"}, {}},
      {{"settings", "-"}, "[1]"},
      // Past the bound on standard input, however well formed.
      {{"settings", "-"}, std::string(1 << 20, ' ') + "{}"},
  };
  for (const Case& c : cases) {
    const CliRun run = run_cli(dir, c.words, "", c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.err.starts_with("velmora-cli: ")) << run.err;
  }
}

// A call the command layer finds wrong says why, then how that command is called, from the command
// table; a command or option that does not exist gets the tool's own usage.
TEST(Cli, AWrongCallPrintsTheUsageOfItsCommandAndExitsTwo) {
  TempDir dir;
  const std::string play_usage = "usage: velmora-cli play {\"profileId\":ID}\n";
  const std::string tool_usage =
      "usage: velmora-cli COMMAND [ARGS_JSON | -]\n(velmora-cli --help lists the commands)\n";
  // Each text is only searched for in the error output, so the save_settings case can pin just the
  // beginning of its usage. The profileid case shows that keys are matched with their exact
  // capitals.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"play", "{}"},
       "velmora-cli: invalid args `profileId` for command `play`: command play missing required "
       "key profileId\n" +
           play_usage},
      {{"play", R"({"profileid":"local"})"},
       "velmora-cli: invalid args `profileId` for command `play`: command play missing required "
       "key profileId\n" +
           play_usage},
      {{"save_settings", R"({"settings":[]})"}, "usage: velmora-cli save_settings {"},
      {{"nosuch"}, "velmora-cli: Command nosuch not found\n" + tool_usage},
      {{"--frobnicate"}, "velmora-cli: unknown option --frobnicate\n" + tool_usage},
  };
  for (const auto& [words, err] : cases) {
    const CliRun run = run_cli(dir, words);
    EXPECT_EQ(run.status, 2) << words[0];
    EXPECT_EQ(run.out, "") << words[0];
    EXPECT_NE(run.err.find(err), std::string::npos) << run.err;
  }
  // A mistyped key: its text is the command layer's, the usage the command's.
  const CliRun mistyped = run_cli(dir, {"play", R"({"profileId":5})"});
  // Only the two ends are compared, which leaves the wording of the type error between them free
  // to change.
  EXPECT_EQ(mistyped.status, 2);
  EXPECT_TRUE(mistyped.err.starts_with("velmora-cli: invalid args `profileId`")) << mistyped.err;
  EXPECT_TRUE(mistyped.err.ends_with(play_usage)) << mistyped.err;
}

// The first line that `command` prints, and whether it exited 0.
std::pair<bool, std::string> first_line_of(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {false, ""};
  char line[256] = "";
  if (!std::fgets(line, sizeof line, out)) line[0] = '\0';
  // pclose returns the wait status, which is 0 only for a normal exit with status 0. The line
  // keeps its newline, so a version that is compared with its newline has to match to the end.
  return {::pclose(out) == 0, line};
}

// Each program says its version, the one the build sets, or its usage, and does nothing else.
TEST(Cli, EachProgramSaysItsVersionAndUsage) {
  const std::string version = std::string(" ") + build::kVersion + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(VELMORA_CLI) + " --version", "velmora-cli" + version},
      {std::string(VELMORA_DEVSITE) + " --version", "velmora-devsite" + version},
      {std::string(VELMORA_DEVSITE) + " --help", "usage: velmora-devsite [--port N]"},
  };
  for (const auto& [command, line] : cases) {
    const auto [ok, first] = first_line_of(command);
    EXPECT_TRUE(ok) << command;
    EXPECT_TRUE(first.starts_with(line)) << command << ": " << first;
  }
}

// Every command line on this machine, its words ended by NULs, as any local user may read them.
std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // The folders in /proc whose names are all digits are the processes; the other entries have no
    // command line to read.
    if (std::ranges::all_of(name, [](char ch) { return ch >= '0' && ch <= '9'; }))
      lines.push_back(read_text_file(entry.path() / "cmdline"));
  }
  return lines;
}

TEST(Cli, ArgumentsOnStandardInputKeepThePasswordOutOfTheProcessList) {
  TempDir dir;
  testing::Site site;
  const std::string password = "Pw-for-no-process-list-4d7e";
  // The account is made in this process and in a store apart from the tool's, so the sign-up puts
  // no password on a command line and leaves the tool without a session.
  const Store scratch{dir.path() / "scratch", dir.path() / "local"};
  ASSERT_TRUE(sign_up(scratch, site.url(), {"ann", "ann@example.org", password, password}));
  site.hold("/api/login");

  // The thread writes this result, so it may be read only after the join.
  CliRun run;
  std::thread cli([&] {
    run = run_cli(
        dir, {"sign_in", "-"}, "",
        R"({"webUrl":")" + site.url() + R"(","login":"ann","password":")" + password + R"("})");
  });
  // The site holds the sign-in, so the tool is still running while the list is read.
  const bool asked = site.wait_for_requests(2);
  const std::vector<std::string> lines = command_lines();
  // The release and the join come before the first ASSERT, which returns from the test when it
  // fails: destroying a thread that was not joined would end the whole test program.
  site.release();
  cli.join();

  ASSERT_TRUE(asked) << run.out << run.err;
  // Finding the tool's exact command line proves that the list was read while it ran; without
  // that, a missing password would prove nothing. The NULs are added as characters because a
  // string literal would end at them.
  const std::string signing_in = std::string(VELMORA_CLI) + '\0' + "sign_in" + '\0' + "-" + '\0';
  EXPECT_TRUE(std::ranges::find(lines, signing_in) != lines.end());
  for (const std::string& line : lines) EXPECT_FALSE(line.contains(password)) << line;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"username":"ann","email":"ann@example.org"})"
                     "\n");
  // The session must be in the store the tool uses, under the site's address, and not just in the
  // printed answer.
  EXPECT_EQ(load_sessions(testing::cli_store(dir)).at(site.url()).username, "ann");
}

TEST(Cli, SignsUpChecksTheAccountAndSignsOutOnTheDevsite) {
  TempDir dir;
  DevsiteProcess site;
  ASSERT_TRUE(site.url().starts_with("http://127.0.0.1:")) << site.url();
  // The object is left open on purpose: each call below adds its further keys, or just the closing
  // brace.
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
  // The sign-up and the first account check give the same account, which shows that the session
  // outlives the process that made it. After the sign-out, the account is null.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, 0) << i;
    EXPECT_EQ(runs[i].out, expected[i] + "\n") << i;
    EXPECT_EQ(runs[i].err, "") << i;
  }
  // Status 0 means that the site ended by itself on SIGTERM; a process killed by the signal would
  // give -1.
  EXPECT_EQ(site.stop(), 0);
}

// The payload of every event line the tool printed, as printed.
std::vector<std::string> update_events(const std::string& err) {
  constexpr std::string_view kHead = R"({"event":"update","payload":)";
  std::vector<std::string> payloads;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(err).substr(start, end - start);
    // Any other line replaces the whole result with one marker, so stray output on standard error
    // fails the comparisons of the callers.
    if (!line.starts_with(kHead) || !line.ends_with('}')) return {"not an update event"};
    // Takes off the head and the envelope's last brace. With a payload of {} the line has 31
    // characters and the head 28, so 31 - 28 - 1 = 2 are kept.
    payloads.emplace_back(line.substr(kHead.size(), line.size() - kHead.size() - 1));
  }
  return payloads;
}

TEST(Cli, PlayDownloadsTheClientWithProgressAndStartsIt) {
  TempDir dir;
  const auto published = dir.path() / "published";
  std::filesystem::create_directories(published / "data");
  std::filesystem::copy_file(VELMORA_STANDIN, published / "velmora-client.exe");
  testing::write_text_file(published / "data" / "level.pak", std::string(100'000, 'L'));
  DevsiteProcess site({"--bucket", published.string()});
  ASSERT_TRUE(site.url().starts_with("http://127.0.0.1:")) << site.url();
  // These are the folders the tool finds through HOME, so the profile written here is the one that
  // play reads. Its last two values turn on the log and the connection, which is why the game's
  // arguments below include -logFile and -velmora-connect.
  const Store store{dir.path() / ".config" / "com.harrowglint.velmora.launcher",
                    dir.path() / ".local" / "share" / "com.harrowglint.velmora.launcher"};
  ASSERT_TRUE(write_settings(
      store, {{{"mine", "Mine", site.url(), "127.0.0.1:5017", "", true, true}}, "mine"}));
  const CliRun signed_up = run_cli(
      dir, {"sign_up", R"({"webUrl":")" + site.url() +
                           R"(","username":"ann","email":"a@example.org","password":"p4ssword",)"
                           R"("confirm":"p4ssword"})"});
  ASSERT_EQ(signed_up.status, 0) << signed_up.out << signed_up.err;

  const CliRun first = run_cli(dir, {"play", R"({"profileId":"mine"})"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "null\n");
  const auto events = update_events(first.err);
  ASSERT_GE(events.size(), 4u) << first.err;
  EXPECT_EQ(events.front(),
            R"({"stage":"checking","file":"","done":0,"total":0,"received":0,"profileId":"mine"})");
  // The client folder starts empty, so both published files count towards the total, and at the
  // end the bytes done and received must equal it.
  const auto total = std::to_string(100'000 + std::filesystem::file_size(VELMORA_STANDIN));
  EXPECT_EQ(events[1], R"({"stage":"downloading","file":"data/level.pak","done":0,"total":)" +
                           total + R"(,"received":0,"profileId":"mine"})");
  EXPECT_EQ(events.back(), R"({"stage":"ready","file":"","done":)" + total + R"(,"total":)" +
                               total + R"(,"received":)" + total + R"(,"profileId":"mine"})");

  const auto folder =
      store.local_dir / "client" / ("127_0_0_1_" + site.url().substr(site.url().rfind(':') + 1));
  const auto report = folder / "standin-run.json";
  // The game is a process of its own and may write its report after the tool has ended, so the
  // test looks for it up to 3000 times, 10 ms apart, or about 30 s.
  for (int tries = 0; tries < 3000 && !std::filesystem::exists(report); ++tries) ::usleep(10'000);
  const auto ran = parse_json(read_text_file(report));
  ASSERT_TRUE(ran) << report;
  const std::vector<std::string> args = {(folder / "velmora-client.exe").string(),
                                         "-velmora-name",
                                         "ann",
                                         "-velmora-token-file",
                                         (store.data_dir / "account.token").string(),
                                         "-velmora-connect",
                                         "127.0.0.1:5017",
                                         "-logFile",
                                         (store.data_dir / "logs" / "client.log").string()};
  EXPECT_EQ((*ran)["args"].get<std::vector<std::string>>(), args);
  // The token itself is checked here and not among the arguments, which carry only the path of its
  // file.
  EXPECT_EQ((*ran)["token"], read_text_file(store.data_dir / "account.token"));
  EXPECT_EQ((*ran)["cwd"], folder.string());

  // Everything is current now, so the second play goes from checking straight to ready with a
  // total of 0 and no download between them.
  const CliRun second = run_cli(dir, {"play", R"({"profileId":"mine"})"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(
      update_events(second.err),
      (std::vector<std::string>{
          R"({"stage":"checking","file":"","done":0,"total":0,"received":0,"profileId":"mine"})",
          R"({"stage":"ready","file":"","done":0,"total":0,"received":0,"profileId":"mine"})"}));
  EXPECT_EQ(site.stop(), 0);
}

}  // namespace
}  // namespace velmora
