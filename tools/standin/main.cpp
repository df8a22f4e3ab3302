// A stand-in for the game client, for tests and the demo: it writes what the launcher handed it
// (its arguments, its working directory and the content of the token file it was named) into
// "standin-run.json" beside its own program file, then exits.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json token_after_flag(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "-velmora-token-file") continue;
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) try {
  nlohmann::ordered_json run = {{"args", nlohmann::ordered_json::array()}};
  for (int i = 0; i < argc; ++i) run["args"].push_back(argv[i]);
  std::error_code error;
  run["cwd"] = fs::current_path(error).string();
  run["token"] = token_after_flag(argc, argv);

  // Written whole under another name first, so whoever waits for the file never reads half.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "velmora-standin: cannot find its own folder: " << error.message() << '\n';
    return 1;
  }
  const fs::path report = self.parent_path() / "standin-run.json";
  const fs::path partial = self.parent_path() / ("standin-run.json." + std::to_string(::getpid()));
  std::ofstream(partial, std::ios::binary) << run.dump(2);
  fs::rename(partial, report, error);
  if (error) {
    std::cerr << "velmora-standin: " << report.string() << ": " << error.message() << '\n';
    return 1;
  }
  return 0;
} catch (const std::exception& error) {
  // Such as an argument that is not UTF-8, which the report cannot hold.
  std::cerr << "velmora-standin: " << error.what() << '\n';
  return 1;
}
