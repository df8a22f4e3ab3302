// velmora-check-bucket BUCKET_URL [PREFIX]: lists a published client as the launcher does and says
// which objects it could not verify, and why. Prints one line per such object and a summary;
// exits 0 when every object can be verified, 1 when some cannot, 2 when the bucket cannot be
// listed or the call is wrong. PREFIX defaults to "game/".
#include "bucket.hpp"
#include "client_files.hpp"

#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr int kUnverifiable = 1;
constexpr int kUsage = 2;

// Why the launcher would refuse or never verify the object; empty when it can verify it.
std::string problem_of(const velmora::BucketObject& object, std::string_view prefix) {
  std::string_view rel_key = object.key;
  if (rel_key.starts_with(prefix)) rel_key.remove_prefix(prefix.size());
  if (!velmora::local_path("client", rel_key))
    return "its key names no file inside the client folder, so the launcher leaves it out";
  if (auto why = velmora::why_unverifiable(object.etag)) return *why;
  return {};
}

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
  std::size_t unverifiable = 0;
  bool has_program = false;
  for (const velmora::BucketObject& object : *objects) {
    has_program = has_program || object.key == source.game + std::string(velmora::kClientExe);
    if (const std::string problem = problem_of(object, source.game); !problem.empty()) {
      std::cout << object.key << ": " << problem << '\n';
      ++unverifiable;
    }
  }
  if (!has_program)
    std::cout << source.game << velmora::kClientExe << ": missing: Play would find no program\n";
  std::cout << objects->size() << " objects, " << unverifiable << " that cannot be verified\n";
  return unverifiable == 0 && has_program ? 0 : kUnverifiable;
}
