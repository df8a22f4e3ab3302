// velmora-cli COMMAND [ARGS_JSON | -]: runs one launcher command without the window, on the same
// folders the launcher uses. Prints the answer (exit 0) or the rejection (exit 1) as one JSON
// line on standard output, and every event as one JSON line on standard error. "-" reads
// ARGS_JSON from standard input, which keeps a password out of the process list. A bad call (an
// unknown command or option, arguments that are no JSON object, or a missing or mistyped key)
// prints what was wrong and the usage, and exits 2.
#include "build_config.hpp"
#include "commands.hpp"
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

constexpr int kRejected = 1;
constexpr int kUsage = 2;
// Arguments are a small JSON object; a megabyte is far beyond any real one.
constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::chrono::seconds kTasksBound{5};

class PrintedEvents final : public velmora::Events {
 public:
  void emit(std::string_view name, const velmora::OrderedJson& payload) override {
    const velmora::OrderedJson line = {{"event", name}, {"payload", payload}};
    std::lock_guard guard(lock_);
    std::cerr << velmora::compact(line) << '\n' << std::flush;
  }

 private:
  std::mutex lock_;
};

constexpr const char* kUsageLine = "usage: velmora-cli COMMAND [ARGS_JSON | -]";

int usage(const std::string& problem) {
  std::cerr << "velmora-cli: " << problem << '\n'
            << kUsageLine << "\n(velmora-cli --help lists the commands)\n";
  return kUsage;
}

int help() {
  std::cout
      << kUsageLine << "\n\n"
      << "Runs one command of the launcher on the launcher's own folders and prints its\n"
      << "answer as one JSON line (exit 0), or the rejection (exit 1). Progress events go to\n"
      << "standard error as JSON lines. Commands and their arguments:\n\n";
  const auto usage = velmora::command_usage();
  std::size_t widest = 0;
  for (const auto& each : usage) widest = std::max(widest, each.name.size());
  for (const auto& [name, arguments] : usage)
    std::cout << "  " << name << std::string(widest + 2 - name.size(), ' ') << arguments << '\n';
  std::cout << "\nGiven - for ARGS_JSON, the tool reads the arguments from standard input, which\n"
               "keeps a password out of the process list that every local user can read:\n\n"
               "velmora-cli sign_in - <<'EOF'\n"
               "{\"webUrl\":\"http://127.0.0.1:5031\",\"login\":\"ann\",\"password\":\"…\"}\n"
               "EOF\n";
  return 0;
}

// All of standard input, up to kMaxInput bytes.
std::expected<std::string, std::string> read_input() {
  std::string text;
  char piece[64 * 1024];
  std::size_t got = 0;
  do {
    got = std::fread(piece, 1, sizeof piece, stdin);
    if (got > kMaxInput - text.size())
      return std::unexpected("ARGS_JSON on standard input is longer than " +
                             std::to_string(kMaxInput) + " bytes");
    text.append(piece, got);
  } while (got == sizeof piece);
  if (std::ferror(stdin))
    return std::unexpected(std::string("cannot read standard input: ") + std::strerror(errno));
  return text;
}

// The second word, or standard input when it is "-"; an object when there is none.
std::expected<std::string, std::string> args_text(int argc, char** argv) {
  if (argc < 3) return "{}";
  if (std::string_view(argv[2]) == "-") return read_input();
  return argv[2];
}

// The usage line of `command` from the command table; none when there is no such command.
std::optional<std::string> command_usage_line(std::string_view command) {
  for (const auto& [name, arguments] : velmora::command_usage())
    if (name == command)
      return "usage: velmora-cli " + std::string(name) + " " + std::string(arguments);
  return std::nullopt;
}

// A call that the command layer found wrong: what it said, then how that command is called.
int bad_call(std::string_view command, const velmora::Answer& answer) {
  const auto text = velmora::parse_json(answer.json);
  const std::string* said = text ? text->get_ptr<const std::string*>() : nullptr;
  const std::string problem = said ? *said : answer.json;
  const auto line = command_usage_line(command);
  if (!line) return usage(problem);
  std::cerr << "velmora-cli: " << problem << '\n' << *line << '\n';
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) return help();
  if (argc == 2 && first == "--version") {
    std::cout << "velmora-cli " << velmora::build::kVersion << '\n';
    return 0;
  }
  if (first.starts_with("-")) return usage("unknown option " + std::string(first));
  if (argc < 2 || argc > 3) return usage("expected a command and at most one JSON argument");
  const std::string command = argv[1];
  const auto text = args_text(argc, argv);
  if (!text) return usage(text.error());
  auto args = velmora::parse_json(*text);
  if (!args) return usage("ARGS_JSON is not JSON: " + args.error());
  if (!args->is_object()) return usage("ARGS_JSON must be a JSON object");

  auto store = velmora::resolve_store();
  if (!store) {
    std::cerr << "velmora-cli: " << store.error() << '\n';
    return kUsage;
  }

  velmora::Runtime runtime;
  std::promise<velmora::Answer> answered;
  auto answer = answered.get_future();
  velmora::dispatch(
      command, *args, *store, std::make_shared<PrintedEvents>(), runtime,
      velmora::Responder([&answered](velmora::Answer a) { answered.set_value(std::move(a)); }));
  const velmora::Answer result = answer.get();
  int status = 0;
  if (result.bad_call) {
    status = bad_call(command, result);
  } else {
    std::cout << result.json << '\n' << std::flush;
    status = result.ok ? 0 : kRejected;
  }
  // A task answers as its last step, so it ends at once. Should it not, the process ends here
  // rather than tear down static objects (curl's, OpenSSL's) under it.
  if (!runtime.tasks.wait(kTasksBound)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
