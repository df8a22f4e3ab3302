// velmora-publish: the publisher's signing of a release, offline.
//
//   velmora-publish keygen PRIVATE_KEY_FILE
//   velmora-publish sign --key PRIVATE_KEY_FILE --version N [--expires-days D]
//                        [--rotate-from OLD_PRIVATE_KEY_FILE] DIR
//
// Exits 0 on success, 1 when the work fails, 2 when the call is wrong.
#include "publish.hpp"

#include "build_config.hpp"
#include "text.hpp"

#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// A year: long enough that players who play now and then are not locked out, short enough that
// a frozen bucket cannot serve an old release for ever.
constexpr std::uint64_t kDefaultExpiresDays = 365;
// 36,600 days, or 3,162,240,000 seconds, so turning the days into seconds in sign_folder stays far
// from overflowing 64 bits.
constexpr std::uint64_t kMostExpiresDays = std::uint64_t{100} * 366;

constexpr std::string_view kUsageText =
    "usage: velmora-publish keygen PRIVATE_KEY_FILE\n"
    "       velmora-publish sign --key PRIVATE_KEY_FILE --version N [--expires-days D]\n"
    "                            [--rotate-from OLD_PRIVATE_KEY_FILE] DIR\n"
    "       velmora-publish --version\n";

// For a call that is wrong: the reason and the usage go to standard error, which keeps standard
// output for results that a script may read.
int usage(std::string_view why) {
  std::cerr << "velmora-publish: " << why << '\n' << kUsageText;
  return kUsage;
}

// For work that failed although the call was right, so the usage text is left out.
int failed(const std::string& why) {
  std::cerr << "velmora-publish: " << why << '\n';
  return kFailed;
}

int keygen(std::span<char*> args) {
  // A leading dash is refused so that a mistyped option does not become the name of a key file.
  if (args.size() != 1 || std::string_view(args[0]).starts_with('-'))
    return usage("keygen takes the file to write the private key to");
  auto key = velmora::publish::SigningKey::generate();
  if (!key) return failed(key.error());
  // Saved before the public key is printed, so a public key that appears on standard output has
  // its private half on disk. An existing file is not overwritten; save fails instead.
  if (auto saved = key->save(args[0]); !saved) return failed(saved.error());
  std::cout << key->public_key() << '\n';
  return 0;
}

struct SignArguments {
  std::string key;
  std::uint64_t version = 0;
  std::uint64_t expires_days = kDefaultExpiresDays;
  std::optional<std::filesystem::path> rotate_from;
  std::string folder;
};

// The options and the folder, or why they are wrong.
std::expected<SignArguments, std::string> sign_arguments(std::span<char*> args) {
  SignArguments parsed;
  // Recorded apart from the number, because version starts at 0 and cannot show by itself whether
  // the option was given.
  bool versioned = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An option that comes last has no value, matches none of the option branches and ends as
    // "unexpected --key", for example. A value is taken as it stands, even with a leading dash,
    // and ++i steps over it. When an option is repeated, the last one wins.
    const bool has_value = i + 1 < args.size();
    if (arg == "--key" && has_value) {
      parsed.key = args[++i];
    } else if (arg == "--version" && has_value) {
      const auto version = velmora::read_digits(args[++i]);
      if (!version) return std::unexpected("--version takes a whole number");
      parsed.version = *version;
      versioned = true;
    } else if (arg == "--expires-days" && has_value) {
      const auto days = velmora::read_digits(args[++i]);
      // Days that do not parse, a zero and anything above kMostExpiresDays are refused alike.
      if (!days || *days == 0 || *days > kMostExpiresDays)
        return std::unexpected("--expires-days takes a whole number of days from 1");
      parsed.expires_days = *days;
    } else if (arg == "--rotate-from" && has_value) {
      parsed.rotate_from = args[++i];
    } else if (!arg.starts_with('-') && parsed.folder.empty()) {
      parsed.folder = arg;
    } else {
      // Also reached by a second folder: "sign a b" reports "unexpected b".
      return std::unexpected("unexpected " + std::string(arg));
    }
  }
  // Checked after the loop because options and folder may come in any order. An empty key or
  // folder argument counts as missing.
  if (parsed.key.empty() || !versioned || parsed.folder.empty())
    return std::unexpected("sign takes --key, --version and the folder");
  return parsed;
}

int sign(std::span<char*> args) {
  auto parsed = sign_arguments(args);
  if (!parsed) return usage(parsed.error());
  // From here on the call itself is right, so errors exit with 1 through failed, not with 2 and
  // the usage.
  auto key = velmora::publish::SigningKey::load(parsed->key);
  if (!key) return failed(key.error());
  const velmora::publish::SignOptions options{.version = parsed->version,
                                              .expires_days = parsed->expires_days,
                                              .rotate_from = parsed->rotate_from};
  auto written = velmora::publish::sign_folder(parsed->folder, *key, options);
  if (!written) return failed(written.error());
  // The path of the manifest just written.
  std::cout << written->string() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program's name, so args[0] is the command; each command then gets what follows it.
  const std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
  if (args.empty()) return usage("a command is needed");
  const std::string_view command = args[0];
  if (command == "--help" || command == "-h") {
    std::cout << kUsageText;
    return 0;
  }
  // Only as the first argument does this mean the program's own version; after sign, --version
  // takes the release's number.
  if (command == "--version") {
    std::cout << "velmora-publish " << velmora::build::kVersion << '\n';
    return 0;
  }
  if (command == "keygen") return keygen(args.subspan(1));
  if (command == "sign") return sign(args.subspan(1));
  return usage("unknown command " + std::string(command));
}
