// The page's inline commands with any arguments object: each call must answer exactly once, with
// JSON text, and what save_settings accepts must be what settings then gives back. The commands
// that run as tasks are left out: they start threads and reach the network.
#include "check.hpp"
#include "commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class NoEvents : public Events {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
};

// A folder of this process's own, made once and removed at exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Answer call(std::string_view name, const Json& args, const Store& store) {
  static const auto events = std::make_shared<NoEvents>();
  std::vector<Answer> answers;
  Runtime runtime;
  dispatch(name, args, store, events, runtime,
           Responder([&answers](Answer a) { answers.push_back(std::move(a)); }));
  FUZZ_CHECK(answers.size() == 1);
  FUZZ_CHECK(parse_json(answers.front().json).has_value());
  return answers.front();
}

std::optional<Settings> settings_argument(const Json& args) {
  if (!args.is_object() || !args.contains("settings")) return std::nullopt;
  auto settings = decode_settings(args["settings"]);
  if (!settings || settings->profiles.empty()) return std::nullopt;
  return *settings;
}

std::optional<std::string> web_url_argument(const Json& args) {
  if (!args.is_object() || !args.contains("webUrl") || !args["webUrl"].is_string())
    return std::nullopt;
  return args["webUrl"].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TempDir root;
  auto args = parse_json(fuzz::text_of(data, size));
  if (!args) return 0;

  // Every input starts from no files at all, so that a finding replays from its input alone.
  const Store store{root.path() / "data", root.path() / "local"};
  std::error_code ignored;
  fs::remove_all(store.data_dir, ignored);

  const auto wanted = settings_argument(*args);
  const Answer saved = call("save_settings", *args, store);
  FUZZ_CHECK(saved.ok == wanted.has_value());
  if (saved.ok) FUZZ_CHECK(saved.json == "null");

  const Answer settings = call("settings", *args, store);
  FUZZ_CHECK(settings.ok);
  FUZZ_CHECK(settings.json == compact(to_json(wanted ? *wanted : default_settings())));

  // A session stored under the URL first, so that signing out has something to remove.
  const auto web_url = web_url_argument(*args);
  if (web_url)
    FUZZ_CHECK(set_session(store, *web_url, Signed{"token", 1, "name", "name@example.org"}));
  const Answer signed_out = call("sign_out", *args, store);
  FUZZ_CHECK(signed_out.ok == web_url.has_value());
  if (web_url) FUZZ_CHECK(!load_sessions(store).contains(*web_url));

  FUZZ_CHECK(!call("no_such_command", *args, store).ok);
  return 0;
}
