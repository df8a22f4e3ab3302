#include "client_files.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

std::vector<fs::path> folders_between(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> folders;
  for (fs::path step = path.parent_path(); step != folder && step.has_relative_path();
       step = step.parent_path())
    folders.insert(folders.begin(), step);
  return folders;
}

namespace {

using Visit = std::function<bool(const fs::path&)>;

// Hands each file under `folder` that `kept` does not hold to `visit`, until it answers false,
// and then answers false itself. A link is never followed, and one to a folder on the way to kept
// files is passed over.
bool visit_unlisted_below(const fs::path& folder, const KeptSet& kept, const KeptSet& folders,
                          const Visit& visit) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    // The entry's type as the folder's listing gives it, where it does: no call for each file.
    std::error_code unreadable;
    const bool link = entry->is_symlink(unreadable);
    const bool subfolder = !unreadable && !link && entry->is_directory(unreadable);
    if (unreadable) continue;
    const fs::path& path = entry->path();
    if (subfolder) {
      if (!visit_unlisted_below(path, kept, folders, visit)) return false;
      continue;
    }
    if (kept.contains(path) || (link && folders.contains(path))) continue;
    if (!visit(path)) return false;
  }
  return true;
}

bool all_hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

constexpr std::size_t kMd5Digits = 32;

constexpr std::string_view kRecordExtension = ".resume";

}  // namespace

std::optional<fs::path> local_path(const fs::path& folder, std::string_view rel_key) {
  fs::path path = folder;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_key.find('/', start);
    const std::string_view piece = rel_key.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
      return std::nullopt;
    path /= piece;
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
}

namespace {

// The longest name of one file or folder, and the longest path, that the systems the launcher
// runs on take.
constexpr std::size_t kLongestName = 255;
constexpr std::size_t kLongestPath = 4095;

std::string cannot_install(const std::string& why) {
  return "The published client cannot be installed: " + why + ".";
}

bool has_too_long_a_name(std::string_view rel_key) {
  for (std::size_t start = 0; start <= rel_key.size();) {
    const std::size_t slash = std::min(rel_key.find('/', start), rel_key.size());
    if (slash - start > kLongestName) return true;
    start = slash + 1;
  }
  return false;
}

bool is_folder_marker(const BucketObject& object) {
  return object.key.ends_with('/') && object.size == 0;
}

using FirstAt = std::map<fs::path, std::size_t, platform::PathOrder>;

// The listed file that stands where a folder on the way to `path` must be, if any. `clear` holds
// the folders found to be no file so far: above one of them all are, and most files share their
// folder with others.
std::optional<std::size_t> file_on_the_way(const fs::path& folder, const fs::path& path,
                                           const FirstAt& first_at, KeptSet& clear) {
  for (fs::path step = path.parent_path(); step != folder && step.has_relative_path();
       step = step.parent_path()) {
    if (const auto file = first_at.find(step); file != first_at.end()) return file->second;
    if (!clear.insert(step).second) break;
  }
  return std::nullopt;
}

// Why the placed object cannot be installed beside the others, or none.
std::optional<std::string> layout_fault(const fs::path& folder, const PlacedObject& placed,
                                        const std::vector<BucketObject>& objects,
                                        const FirstAt& first_at, KeptSet& clear) {
  const std::string& key = objects[placed.index].key;
  if (has_too_long_a_name(placed.rel_key))
    return cannot_install(key + " has a name longer than " + std::to_string(kLongestName) +
                          " bytes");
  const fs::path part = part_file(placed.path);
  if (part.filename().string().size() > kLongestName)
    return cannot_install(key + " has a name too long for the part file it is downloaded into");
  // Measured below the client folder, what the publication decides: where the player keeps the
  // folder is not its fault, and a write there that fails says so itself. Both paths are the
  // folder and names below it.
  const std::size_t folder_bytes = platform::native(folder / "").size();
  const auto below = [&](const fs::path& path) {
    return platform::native(path).size() - folder_bytes;
  };
  if (std::max(below(placed.path), below(part)) > kLongestPath)
    return cannot_install(key + " has a path longer than " + std::to_string(kLongestPath) +
                          " bytes");
  if (const std::size_t first = first_at.at(placed.path); first != placed.index) {
    const std::string& other = objects[first].key;
    return cannot_install(other == key ? key + " is listed twice"
                                       : key + " lands on the same file as " + other);
  }
  if (const auto file = file_on_the_way(folder, placed.path, first_at, clear))
    return cannot_install(objects[*file].key + " is both a file and a folder");
  return std::nullopt;
}

}  // namespace

Layout lay_out(const fs::path& folder, std::string_view prefix,
               const std::vector<BucketObject>& objects) {
  Layout layout;
  FirstAt first_at;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::string_view rel_key = objects[i].key;
    if (rel_key.starts_with(prefix)) rel_key.remove_prefix(prefix.size());
    auto path = local_path(folder, rel_key);
    if (!path) {
      if (!is_folder_marker(objects[i])) layout.unplaced.push_back(i);
      continue;
    }
    first_at.emplace(*path, i);
    layout.placed.push_back({i, std::move(*path), std::string(rel_key)});
  }
  std::set<std::string> told;  // a folder's files all find it: it is named once
  KeptSet clear;
  for (const PlacedObject& placed : layout.placed)
    if (auto fault = layout_fault(folder, placed, objects, first_at, clear);
        fault && told.insert(*fault).second)
      layout.faults.push_back(std::move(*fault));
  return layout;
}

std::optional<std::string> file_digest(const fs::path& file, DigestKind kind,
                                       const std::stop_token& stop,
                                       const std::function<void(std::uint64_t bytes)>& on_read) {
  Digest digest(kind);
  const auto add = [&](std::string_view piece) {
    digest.add(piece);
    if (on_read) on_read(piece.size());
  };
  // A link at the file's own place is never current: it is replaced, not written through.
  if (!platform::read_pieces(file, add, platform::Links::refuse, stop)) return std::nullopt;
  return digest.hex();
}

KeptSet listed_folders(const fs::path& folder, const KeptSet& kept) {
  KeptSet folders(kept.key_comp());
  // Up from each file until a folder already in, whose own way up is then in too: a client of
  // many files in few folders costs a lookup or two a file.
  for (const fs::path& file : kept)
    for (fs::path step = file.parent_path();
         step != folder && step.has_relative_path() && folders.insert(step).second;
         step = step.parent_path()) {
    }
  return folders;
}

void remove_unlisted(const fs::path& folder, const KeptSet& kept,
                     const std::function<bool()>& going_on) {
  visit_unlisted_below(folder, kept, listed_folders(folder, kept), [&](const fs::path& path) {
    if (going_on && !going_on()) return false;
    std::error_code ignored;
    fs::remove(path, ignored);  // a link goes as a link; what it leads to stays
    return true;
  });
}

void remove_leftover_part_files(const fs::path& folder, const KeptSet& kept) {
  visit_unlisted_below(folder, kept, listed_folders(folder, kept), [&](const fs::path& path) {
    if (path.extension() != kRecordExtension) return true;
    std::error_code ignored;
    fs::path part = path;
    part.replace_extension();
    if (!kept.contains(part) && fs::is_regular_file(fs::symlink_status(part, ignored)))
      fs::remove(part, ignored);
    fs::remove(path, ignored);
    return true;
  });
}

ListedDigest listed_digest(std::string_view etag) {
  if (etag.size() != kMd5Digits || !all_hex_digits(etag))
    return {DigestKind::sha256, std::string(etag)};
  std::string hex(etag);
  std::ranges::transform(hex, hex.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'F' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return {DigestKind::md5, std::move(hex)};
}

bool is_multipart_etag(std::string_view etag) {
  if (etag.size() <= kMd5Digits + 1 || etag[kMd5Digits] != '-') return false;
  const std::string_view parts = etag.substr(kMd5Digits + 1);
  return all_hex_digits(etag.substr(0, kMd5Digits)) &&
         std::ranges::all_of(parts, [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::optional<std::string> why_unverifiable(std::string_view etag) {
  if (is_multipart_etag(etag))
    return "uploaded in parts, so its ETag is no digest of its bytes: upload it in one piece";
  const bool lower_sha256 =
      etag.size() == 64 && all_hex_digits(etag) &&
      std::ranges::none_of(etag, [](char ch) { return ch >= 'A' && ch <= 'F'; });
  if (lower_sha256 || listed_digest(etag).kind == DigestKind::md5) return std::nullopt;
  return "its ETag \"" + std::string(etag) +
         "\" is neither the MD5 nor the lower-case SHA-256 of its bytes";
}

std::uint64_t add_up(std::uint64_t sum, std::uint64_t more) {
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  return sum > kMost - more ? kMost : sum + more;
}

fs::path part_file(const fs::path& file) {
  fs::path part = file;
  part.replace_extension("part");
  return part;
}

fs::path resume_record(const fs::path& part) {
  fs::path record = part;
  record += kRecordExtension;
  return record;
}

}  // namespace velmora
