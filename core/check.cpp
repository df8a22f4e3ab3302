#include "check.hpp"

#include "platform.hpp"
#include "tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {

namespace fs = std::filesystem;

namespace {

struct ToHash {
  const PlacedObject* placed;
  DigestKind kind;
  platform::FileIdentity identity;  // before the read
};

// The bytes hashed so far, told about ten times a second whichever thread hashed them.
class ReadCount {
 public:
  ReadCount(const FileCheck& check, std::uint64_t total) : check_(check), total_(total) {}

  void read(std::uint64_t bytes) {
    const std::uint64_t done = done_ += bytes;
    if (!check_.on_read) return;
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || Clock::now() - last_ < kEvery) return;
    last_ = Clock::now();
    check_.on_read(done, total_);
  }

  void finish() {
    if (!check_.on_read) return;
    const std::lock_guard lock(mutex_);
    check_.on_read(done_, total_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEvery{100};
  const FileCheck& check_;
  const std::uint64_t total_;
  std::atomic<std::uint64_t> done_ = 0;
  std::mutex mutex_;
  Clock::time_point last_ = Clock::now();
};

// The digests of the files, read on every core at once: one core hashes slower than the disk and
// page cache deliver. A file that cannot be hashed, for whatever reason, has no digest. A digest
// goes to the record only when the file kept its identity through the read.
std::vector<std::optional<std::string>> digests_of(const std::vector<ToHash>& files,
                                                   const FileCheck& check) {
  std::uint64_t total = 0;
  for (const ToHash& file : files) total += file.identity.size;
  ReadCount count(check, total);
  std::vector<std::optional<std::string>> digests(files.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; !check.stop.stop_requested() && (i = next++) < files.size();) {
      try {
        if (check.before_each_hash) check.before_each_hash();
        digests[i] = file_digest(files[i].placed->path, files[i].kind, check.stop,
                                 [&](std::uint64_t bytes) { count.read(bytes); });
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): left without a digest
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  run_together(std::min(cores, files.size()), work);
  count.finish();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::optional<std::string>& digest = digests[i];
    const ToHash& file = files[i];
    if (digest && platform::file_identity(file.placed->path) == file.identity)
      check.next.keep(file.placed->rel_key, file.identity, file.kind, *digest);
  }
  return digests;
}

// The identity of each file, asked for on every core at once: a client of many small files costs
// a call each.
std::vector<std::optional<platform::FileIdentity>> identities_of(
    const std::vector<PlacedObject>& placed) {
  std::vector<std::optional<platform::FileIdentity>> identities(placed.size());
  std::atomic<std::size_t> next = 0;
  constexpr std::size_t kFilesATurn = 256;
  const auto work = [&] {
    for (std::size_t from; (from = next.fetch_add(kFilesATurn)) < placed.size();)
      for (std::size_t i = from; i < std::min(from + kFilesATurn, placed.size()); ++i)
        identities[i] = platform::file_identity(placed[i].path);
  };
  const std::size_t turns = (placed.size() + kFilesATurn - 1) / kFilesATurn;
  run_together(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), turns),
               work);
  return identities;
}

}  // namespace

std::vector<bool> current_files(const std::vector<PlacedObject>& placed,
                                const std::vector<BucketObject>& objects, const FileCheck& check) {
  std::vector<bool> current(placed.size(), false);
  std::vector<ToHash> to_hash;
  std::vector<std::size_t> hashed;  // where each of to_hash stands in `placed`
  const auto identities = identities_of(placed);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const BucketObject& object = objects[placed[i].index];
    // Missing, a link or anything but a regular file: never current, replaced rather than read.
    const std::optional<platform::FileIdentity>& identity = identities[i];
    if (!identity || (check.signed_sizes && identity->size != object.size)) continue;
    const ListedDigest listed = listed_digest(object.etag);
    const std::optional<std::string> known =
        check.in_full ? std::nullopt
                      : check.next.carry(placed[i].rel_key, *identity, listed.kind, check.earlier);
    if (known) {
      current[i] = *known == listed.hex;
      continue;
    }
    to_hash.push_back({&placed[i], listed.kind, *identity});
    hashed.push_back(i);
  }
  const auto digests = digests_of(to_hash, check);
  for (std::size_t j = 0; j < to_hash.size(); ++j)
    current[hashed[j]] = digests[j] == listed_digest(objects[placed[hashed[j]].index].etag).hex;
  return current;
}

}  // namespace velmora
