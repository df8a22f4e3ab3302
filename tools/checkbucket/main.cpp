// velmora-check-bucket BUCKET_URL [PREFIX]: lists a published client as the launcher does and says
// which objects it could not verify, and why, and why no Play could lay the client out as listed.
// Prints one line per such object or fault and a summary; exits 0 when every object can be
// verified and installed, 1 when some cannot, 2 when the bucket cannot be listed or the call is
// wrong. PREFIX defaults to "game/".
#include "bucket.hpp"
#include "client_files.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr int kUnverifiable = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUnplaced =
    "its key names no file inside the client folder, so the launcher leaves it out";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string_view(argv[1]).starts_with("-")) {
    std::cerr << "usage: velmora-check-bucket BUCKET_URL [PREFIX]\n";
    return kUsage;
  }
  const velmora::ClientSource source{argv[1], argc == 3 ? argv[2] : "game/"};
  const auto objects = velmora::list_bucket(source);
  if (!objects) {
    std::cerr << "velmora-check-bucket: " << objects.error().text << '\n';
    return kUsage;
  }
  // Laid out as an update lays it out, with paths measured from the client folder, whose own
  // place is the player's.
  const velmora::Layout layout = velmora::lay_out("client", source.game, *objects);
  std::map<std::size_t, std::string> problems;
  for (const std::size_t index : layout.unplaced) problems.emplace(index, kUnplaced);
  for (const velmora::PlacedObject& placed : layout.placed)
    if (auto why = velmora::why_unverifiable((*objects)[placed.index].etag))
      problems.emplace(placed.index, std::move(*why));
  for (const auto& [index, problem] : problems)
    std::cout << (*objects)[index].key << ": " << problem << '\n';
  for (const std::string& fault : layout.faults) std::cout << fault << '\n';

  const bool has_program = std::ranges::any_of(*objects, [&](const velmora::BucketObject& object) {
    return object.key == source.game + std::string(velmora::kClientExe);
  });
  if (!has_program)
    std::cout << source.game << velmora::kClientExe << ": missing: Play would find no program\n";
  std::cout << objects->size() << " objects, " << problems.size() << " that cannot be verified\n";
  return problems.empty() && layout.faults.empty() && has_program ? 0 : kUnverifiable;
}
