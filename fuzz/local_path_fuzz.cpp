// Keys of the bucket turned into paths under the client folder: a key must never lead out of the
// folder, and a key made only of usable pieces must always be taken. The first byte picks the
// folder (absolute, relative, the root, with a trailing slash); the rest is the key.
#include "check.hpp"
#include "client_files.hpp"

#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

const fs::path kFolders[] = {"/srv/velmora/client/accounts_example", "client/site", "/",
                             "/srv/velmora/client/site/"};

bool usable_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." &&
         piece.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The pieces between the slashes, split here independently of the code under test.
std::vector<std::string_view> pieces_of(std::string_view key) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t slash; (slash = key.find('/', start)) != std::string_view::npos;
       start = slash + 1)
    pieces.push_back(key.substr(start, slash - start));
  pieces.push_back(key.substr(start));
  return pieces;
}

// The folder's elements, less the empty last one a trailing slash makes, which names nothing.
std::vector<fs::path> elements_of(const fs::path& folder) {
  std::vector<fs::path> elements(folder.begin(), folder.end());
  if (!elements.empty() && elements.back().empty()) elements.pop_back();
  return elements;
}

bool starts_with(const fs::path& path, const fs::path& folder) {
  auto element = path.begin();
  for (const fs::path& part : elements_of(folder)) {
    if (element == path.end() || *element != part) return false;
    ++element;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path& folder = kFolders[data[0] % std::size(kFolders)];
  const std::string_view key = fuzz::text_of(data + 1, size - 1);

  const auto pieces = pieces_of(key);
  bool all_usable = true;
  for (const std::string_view piece : pieces) all_usable = all_usable && usable_piece(piece);

  const auto path = local_path(folder, key);
  FUZZ_CHECK(path.has_value() == all_usable);
  if (!path) return 0;

  fs::path expected = folder;
  for (const std::string_view piece : pieces) expected /= fs::path(piece);
  FUZZ_CHECK(*path == expected);
  FUZZ_CHECK(starts_with(*path, folder));
  FUZZ_CHECK(starts_with(path->lexically_normal(), folder.lexically_normal()));
  // Past the folder, exactly one usable element per piece: none was split, merged or dropped.
  const std::vector<fs::path> elements(path->begin(), path->end());
  const std::size_t base = elements_of(folder).size();
  FUZZ_CHECK(elements.size() == base + pieces.size());
  for (std::size_t i = base; i < elements.size(); ++i)
    FUZZ_CHECK(usable_piece(elements[i].native()));
  return 0;
}
