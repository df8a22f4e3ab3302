// Which listed files of a client folder are current, that is hold the listed bytes: a file that
// kept the identity it had when the record of verified files took its digest counts as hashed
// with that digest; every other one that could be current is hashed, on every core at once.
#pragma once

#include "bucket.hpp"
#include "client_files.hpp"
#include "verified.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

namespace velmora {

// NOLINTBEGIN(readability-redundant-member-init): g++ warns of FileCheck{...} without them
struct FileCheck {
  const VerifiedFiles& earlier;  // the record as the last check left it
  VerifiedFiles& next;           // gets every digest this check knows, for the record
  bool in_full = false;          // every file is hashed, whatever the record says
  // A signed release vouches for each file's size with its digest: a local file of another size
  // differs without being read. A listing's size is only the store's word.
  bool signed_sizes = false;
  std::stop_token stop = {};
  std::function<void()> before_each_hash = {};
  // The bytes read of those to read, about ten times a second and once at the end, one call at a
  // time.
  std::function<void(std::uint64_t read, std::uint64_t total)> on_read = {};
};
// NOLINTEND(readability-redundant-member-init)

// For each of `placed`, whether its file holds the bytes of its object in `objects`. A file that
// cannot be read, for whatever reason, is not current.
std::vector<bool> current_files(const std::vector<PlacedObject>& placed,
                                const std::vector<BucketObject>& objects, const FileCheck& check);

}  // namespace velmora
