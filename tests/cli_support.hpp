// The built programs as processes of their own: velmora-cli run once on a test's folders, and
// velmora-devsite on a free port.
#pragma once

#include "test_support.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs velmora-cli with `words` and HOME set to the folder, so that it uses the folders of
// cli_store(dir), and with `input`, when there is one, on its standard input. `name` keeps the
// files of runs that go on at the same time apart. With `wrapper` (a program and its first
// arguments, such as strace's), that program runs velmora-cli.
CliRun run_cli(const TempDir& dir, const std::vector<std::string>& words,
               const std::string& name = "", const std::optional<std::string>& input = {},
               const std::vector<std::string>& wrapper = {});

// The store velmora-cli uses when run_cli runs it on `dir`.
Store cli_store(const TempDir& dir);

// velmora-devsite as its own process on a free port, ended by SIGTERM.
class DevsiteProcess {
 public:
  explicit DevsiteProcess(std::vector<std::string> options = {});
  ~DevsiteProcess() { stop(); }
  DevsiteProcess(const DevsiteProcess&) = delete;
  DevsiteProcess& operator=(const DevsiteProcess&) = delete;
  const std::string& url() const { return url_; }
  // The exit status, once it has ended.
  int stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace velmora::testing
