// velmora-check-bucket [--key PUBLIC_KEY] [--deep] BUCKET_URL [PREFIX]: reads a published client
// as the launcher does and says what no Play could install, and why.
//
// With a signed release (PREFIX + velmora-release.json), it checks the release as a launcher
// would (its signature, and with --key that the key given signed it or was handed over to; its
// expiry), then the bucket against it: every file it names must be listed with its size, and with
// --deep, downloaded, its bytes must have the release's SHA-256. Without one, it checks the
// listing: the objects that could not be verified by their ETag, and why no Play could lay the
// client out as listed.
//
// Prints one line per problem and a summary; exits 0 when every file can be verified and
// installed, 1 when some cannot, 2 when the bucket cannot be read or the call is wrong. PREFIX
// defaults to "game/".
#include "bucket.hpp"
#include "client_files.hpp"
#include "platform.hpp"
#include "release.hpp"
#include "sha256.hpp"
#include "text.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using velmora::BucketObject;
using velmora::ClientSource;

constexpr int kUnverifiable = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUnplaced =
    "its key names no file inside the client folder, so the launcher leaves it out";

struct Arguments {
  std::optional<std::string> key;
  bool deep = false;
  ClientSource source;
};

std::optional<Arguments> read_arguments(std::span<char*> args) {
  Arguments parsed;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--key" && i + 1 < args.size() && velmora::read_public_key(args[i + 1]))
      parsed.key = args[++i];
    else if (arg == "--deep")
      parsed.deep = true;
    else if (arg.starts_with("-"))
      return std::nullopt;
    else
      words.emplace_back(arg);
  }
  if (words.empty() || words.size() > 2) return std::nullopt;
  parsed.source = {words[0], words.size() == 2 ? words[1] : "game/"};
  return parsed;
}

int fail_reading(const std::string& why) {
  std::cerr << "velmora-check-bucket: " << why << '\n';
  return kUsage;
}

bool has_program(const std::vector<BucketObject>& objects, const std::string& game) {
  return std::ranges::any_of(objects, [&](const BucketObject& object) {
    return object.key == game + std::string(velmora::kClientExe);
  });
}

// The listing as an update without a signed release reads it.
int check_listing(const ClientSource& source, const std::vector<BucketObject>& objects) {
  // Laid out as an update lays it out, with paths measured from the client folder, whose own
  // place is the player's.
  const velmora::Layout layout = velmora::lay_out("client", source.game, objects);
  std::map<std::size_t, std::string> problems;
  for (const std::size_t index : layout.unplaced) problems.emplace(index, kUnplaced);
  for (const velmora::PlacedObject& placed : layout.placed)
    if (auto why = velmora::why_unverifiable(objects[placed.index].etag))
      problems.emplace(placed.index, std::move(*why));
  for (const auto& [index, problem] : problems)
    std::cout << objects[index].key << ": " << problem << '\n';
  for (const std::string& fault : layout.faults) std::cout << fault << '\n';

  const bool program = has_program(objects, source.game);
  if (!program)
    std::cout << source.game << velmora::kClientExe << ": missing: Play would find no program\n";
  std::cout << objects.size() << " objects, " << problems.size() << " that cannot be verified\n";
  return problems.empty() && layout.faults.empty() && program ? 0 : kUnverifiable;
}

// The SHA-256 of the object's bytes as the bucket sends them, or why they could not be had.
std::expected<std::string, std::string> downloaded_sha256(const std::string& url) {
  velmora::Sha256 digest;
  auto streamed = velmora::http::get_stream(url, {}, {}, [&](std::string_view chunk) {
    digest.add(chunk);
    return true;
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (auto failed = velmora::http::status_failure(streamed->status))
    return std::unexpected(*failed);
  if (!streamed->body) return std::unexpected(streamed->body.error());
  return digest.hex();
}

// What keeps the bucket's copy of one file of the release from installing, if anything.
std::optional<std::string> file_problem(const ClientSource& source, const BucketObject& wanted,
                                        const std::map<std::string, const BucketObject*>& listed,
                                        bool deep) {
  const auto found = listed.find(wanted.key);
  if (found == listed.end()) return "named by the release, missing from the bucket";
  if (found->second->size != wanted.size)
    return "listed with " + std::to_string(found->second->size) + " bytes, the release names " +
           std::to_string(wanted.size);
  if (!deep) return std::nullopt;
  const auto sha256 = downloaded_sha256(source.url + "/" + velmora::percent_encode(wanted.key));
  if (!sha256) return "cannot be downloaded: " + sha256.error();
  if (*sha256 != wanted.etag) return "its bytes do not have the SHA-256 the release names";
  return std::nullopt;
}

// The bucket against the release that the manifest signs, which must itself verify.
int check_release(const Arguments& args, const std::string& manifest,
                  const std::vector<BucketObject>& objects) {
  const ClientSource& source = args.source;
  std::optional<velmora::ReleasePin> pin;
  if (args.key) pin = velmora::ReleasePin{*args.key, 0, ""};
  const auto trusted = velmora::trust_release(velmora::release_url(source), manifest, pin,
                                              velmora::platform::now_seconds());
  if (!trusted) {
    std::cout << trusted.error().text << '\n';
    return kUnverifiable;
  }
  const auto wanted = velmora::release_objects(trusted->release, source.game);
  if (!wanted) {
    std::cout << wanted.error().text << '\n';
    return kUnverifiable;
  }
  std::map<std::string, const BucketObject*> listed;
  for (const BucketObject& object : objects) listed.emplace(object.key, &object);
  const velmora::Layout layout = velmora::lay_out("client", source.game, *wanted);
  std::size_t problems = layout.faults.size();
  for (const std::string& fault : layout.faults) std::cout << fault << '\n';
  for (const BucketObject& file : *wanted) {
    if (auto problem = file_problem(source, file, listed, args.deep)) {
      std::cout << file.key << ": " << *problem << '\n';
      ++problems;
    }
  }
  std::cout << "release " << trusted->release.version << " signed by " << trusted->pin.key << ": "
            << wanted->size() << " files, " << problems << " that cannot be installed\n";
  return problems == 0 ? 0 : kUnverifiable;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = read_arguments(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!args) {
    std::cerr << "usage: velmora-check-bucket [--key PUBLIC_KEY] [--deep] BUCKET_URL [PREFIX]\n";
    return kUsage;
  }
  const auto manifest = velmora::fetch_release(args->source, {});
  if (!manifest) return fail_reading(manifest.error().text);
  const auto objects = velmora::list_objects(args->source);
  if (!objects) return fail_reading(objects.error().text);
  if (const std::optional<std::string>& text = *manifest)
    return check_release(*args, *text, *objects);
  return check_listing(args->source, *objects);
}
