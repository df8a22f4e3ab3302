// One file of a client update: one request into its part file, hashed as it arrives, checked by
// what vouches for it (the listed digest, the store's checksum header, a bound on its size),
// resumed where an earlier update was cut off, and moved into place through the job that runs it.
// A transfer knows nothing of the update beyond the narrow TransferHost below.
#pragma once

#include "blocks.hpp"
#include "bucket.hpp"
#include "error.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "release.hpp"
#include "sha256.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A listed object whose local copy is missing or different.
struct Download {
  BucketObject object;
  std::filesystem::path path;
  std::string rel_key;  // what the page shows
  // Written until verified; no other download's, and no listed file or folder.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Download{...} without it
  std::filesystem::path part = {};
  // The block index that a signed release names for a large file.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Download{...} without it
  std::optional<BlockIndexRef> blocks = std::nullopt;
  // The new file's runs, when it is patched from its old copy; none: it is fetched whole.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Download{...} without it
  std::vector<BlockRun> patch = {};
};

// The bytes of the file that the update downloads, and that the bar counts: those of a patch's
// fetched runs, else the whole file.
std::uint64_t bytes_to_download(const Download& download);

// What the watch of the link that the transfers share says to one of them as bytes come in.
enum class LinkVerdict {
  go_on,
  give_way,  // too many transfers share a starving link: this one ends, and its file waits
  stalled,   // the link as a whole brought too little for a whole period, with this one left
};

// What a transfer reaches back to: the update that runs it. Called from the transfer's thread;
// several transfers call at once.
class TransferHost {
 public:
  virtual ~TransferHost() = default;
  // The file's download starts, with `resumed` bytes of it already on disk.
  virtual void report_start(const Download& download, std::uint64_t resumed) = 0;
  // `arrived` more bytes of the file came in, of which `counted` add to the count: none when they
  // only make up for a failed request's.
  virtual void report_received(const Download& download, std::uint64_t counted,
                               std::uint64_t arrived) = 0;
  // The update ends with `error`, unless another ended it first.
  virtual void fail(Error error) = 0;
  // Whether the update goes on: nothing failed and no stop was asked for.
  virtual bool going_on() const = 0;
  // `bytes` came in on the link, counted or not.
  virtual LinkVerdict heard(std::uint64_t bytes) = 0;
  // The failure's words for a link that stalled.
  virtual std::string stall_text() const = 0;
  // Waits before a file is asked for again after `tries` tries: as long as the site asked for
  // (`asked`), within a bound, else longer after each try; less when the update ends. Whether the
  // update goes on.
  virtual bool pause_before_try(int tries, std::optional<std::chrono::seconds> asked) = 0;
  // Up to `wanted` more connections for one file, from transfers that no file needs now: as many
  // as the host lends, each to be given back.
  virtual std::size_t lend_transfers(std::size_t wanted) = 0;
  virtual void give_back_transfers(std::size_t lent) = 0;
  // Readies the file's folder, once the page has heard of the file.
  virtual Outcome<void> make_room(const Download& download) = 0;
  // Moves the verified part file onto the file's place, unless the update ended meanwhile.
  virtual Outcome<void> move_into_place(const Download& download) = 0;
};

// The part file that an earlier request left of this very object (its record says so), opened
// after its end with its bytes so far already hashed.
struct Resumed {
  platform::FileWriter out;
  Digest digest;
  std::uint64_t bytes = 0;
  std::string validator;  // the ETag that the rest must come with
};
std::optional<Resumed> reopen_part(const Download& download);

// Written (in place of any earlier one) as the part file is made, so that a download cut in any
// way, a killed launcher included, leaves it; `validator` is the store's ETag of its bytes. One
// that cannot be written only means no resumption.
void write_record(const Download& download, const std::string& validator);

// The bytes of `download` that its part file already holds and the download will resume from:
// none when it will start afresh.
std::uint64_t resumable_bytes(const Download& download);

// The site's own say on when to ask again, in seconds; a date is not taken, as clocks differ.
std::optional<std::chrono::seconds> retry_after(const http::Head& head);

// Whether a failed answer's status may pass: a 429 says "later"; a 5xx is the site's own failure.
bool may_pass(long status);

// How many times a file is asked for before a failure that may pass ends the update.
inline constexpr int kFetchTries = 3;

// How a fetch of a file ended. Every failure has gone to the host.
enum class Fetched {
  ended,
  gave_way,  // the file is still to fetch, from its part file where that can be resumed
};

// Downloads one file from `url`: from where its part file stops when the record beside that names
// the same object, else whole. A failure that may pass (the connection lost, the site busy or
// failing, a stall) is tried again, a few times, after growing waits. `counted` is what the host
// has heard of the file's bytes, by every fetch of it.
Fetched fetch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted);

}  // namespace velmora
