// The record of a client folder's verified files: each file's digest with the identity the file had
// when it was taken, so that a check hashes only what changed since. It lies beside the folder,
// never inside, where the clean-up would take it.
#pragma once

#include "platform.hpp"
#include "sha256.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora {

// However current the record, a check hashes every file at least this often: it catches what
// changed behind the record's back (a byte flipped and the times put back).
inline constexpr std::chrono::seconds kFullCheckEvery = std::chrono::days(7);

class VerifiedFiles {
 public:
  VerifiedFiles() = default;

  // The record beside `folder` as last written. One that is unusable, of another folder or of
  // another form of the record reads as empty, whole.
  static VerifiedFiles load(const std::filesystem::path& folder);

  // Whether a check at `now` (seconds since 1970) must hash every file: the last that did is
  // kFullCheckEvery old, or stands in the future of a clock put back.
  bool full_check_due(std::uint64_t now) const;

  // A digest this check took, of a file that had `identity` all the while.
  void keep(const std::string& key, const platform::FileIdentity& identity, DigestKind kind,
            std::string hex);
  // The digest that `earlier` holds of the file listed as `key`, when the file still has the
  // identity it had then and did not change in the instant that record was written (which its
  // times could not tell apart). This check takes it as it stands: the entry is carried over.
  std::optional<std::string> carry(const std::string& key, const platform::FileIdentity& identity,
                                   DigestKind kind, const VerifiedFiles& earlier);
  // This check hashed every file; it began at `when`.
  void checked_in_full(std::uint64_t when) { checked_in_full_ = when; }
  // The full check of `earlier` still stands.
  void carry_full_check(const VerifiedFiles& earlier) {
    checked_in_full_ = earlier.checked_in_full_;
  }

  // Writes the record beside `folder`, replacing it whole, unless it took no digest and holds
  // what `written` read.
  // Errors read "{record}: {reason}".
  std::expected<void, std::string> save(const std::filesystem::path& folder,
                                        const VerifiedFiles& written) const;

 private:
  struct Entry {
    platform::FileIdentity identity;
    DigestKind kind = DigestKind::sha256;
    std::string hex;
    bool operator==(const Entry&) const = default;
  };

  std::map<std::string, Entry> files_;
  std::uint64_t checked_in_full_ = 0;
  bool took_digests_ = false;
  // When the record read was written, by its own modification time: an entry changed at that
  // time or later is not to be trusted.
  std::int64_t written_ns_ = 0;
};

}  // namespace velmora
