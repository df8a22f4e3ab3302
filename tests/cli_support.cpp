/*
 * Runs the built programs as child processes and hands back what they printed and how they ended.
 * A run of the command-line tool goes through the shell, with its output redirected to files in
 * the test's folder that are read once the command has ended. The site instead runs beside the
 * test: its constructor returns after reading the first line of its output, and stopping it
 * collects its exit status.
 */
#include "cli_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::testing {

namespace {

// A single quote can't stand inside single quotes, so each one closes the text, adds an escaped
// quote and opens the text again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char ch : text) result += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return result + "'";
}

}  // namespace

CliRun run_cli(const TempDir& dir, const std::vector<std::string>& words, const std::string& name,
               const std::optional<std::string>& input, const std::vector<std::string>& wrapper) {
  // Both variables are unset so that values from the tester's own environment can't lead the tool
  // away from the folders below HOME.
  std::string command = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=" + quoted(dir.path());
  for (const auto& word : wrapper) command += " " + quoted(word);
  command += " " + quoted(VELMORA_CLI);
  for (const auto& word : words) command += " " + quoted(word);
  if (input) {
    const auto in = dir.path() / ("in" + name + ".txt");
    write_text_file(in, *input);
    command += " <" + quoted(in);
  }
  const auto out = dir.path() / ("out" + name + ".txt");
  const auto err = dir.path() / ("err" + name + ".txt");
  command += " >" + quoted(out) + " 2>" + quoted(err);
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(out), read_text_file(err)};
}

Store cli_store(const TempDir& dir) {
  return {dir.path() / ".config" / "com.harrowglint.velmora.launcher",
          dir.path() / ".local" / "share" / "com.harrowglint.velmora.launcher"};
}

DevsiteProcess::DevsiteProcess(std::vector<std::string> options) {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<std::string> words = {VELMORA_DEVSITE, "--port", "0"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, VELMORA_DEVSITE, &actions, nullptr, argv.data(), environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The first line names the site; it comes once the site answers.
  if (FILE* lines = ::fdopen(out[0], "r")) {
    char line[256] = "";
    if (std::fgets(line, sizeof line, lines)) url_ = std::string(line, std::strcspn(line, "\n"));
    std::fclose(lines);
  }
}

int DevsiteProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Forgetting the process makes a second call, such as the destructor's after a test's own,
  // return -1 without signalling or waiting again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmora::testing
