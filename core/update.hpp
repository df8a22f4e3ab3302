// Bringing a site's local game client up to date with what the site publishes in its bucket, as
// one job: it owns the plan, the pool of transfers and what they share, the folder's layout and
// lock, the free-space check, the clean-up, every "update" event, and the one stop that ends all
// of it. Keep the files whose digest matches the listing, download and verify the others, delete
// what the listing does not name.
#pragma once

#include "bucket.hpp"
#include "check.hpp"
#include "error.hpp"
#include "events.hpp"
#include "http.hpp"
#include "json.hpp"
#include "release.hpp"
#include "store.hpp"
#include "web.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The payload of the "update" event.
struct Progress {
  std::string stage;       // "checking", "downloading" or "ready"
  std::string file;        // the file being downloaded, as the page shows it
  std::uint64_t done = 0;  // of `total`: never back, never past it
  std::uint64_t total = 0;
  // The bytes that came in so far, for the speed: more than `done` once a file had to be fetched
  // again, less where kept bytes of a cut download counted at once.
  std::uint64_t received = 0;
  bool operator==(const Progress&) const = default;
};

OrderedJson to_json(const Progress& progress);

// A link that brings the downloads less than this over a whole stall period, with a single
// transfer left on it, has stalled: the update ends rather than hold the client folder's lock for
// ever.
inline constexpr std::size_t kLeastDownloadRate = 1024;

// The wait before a file is asked for again after a failure that may pass: a second, then two.
// A site's own Retry-After is waited for up to kLongestRetryWait, which keeps a Play from
// waiting on a site for long.
inline constexpr std::chrono::milliseconds kFirstRetryWait{1000};
inline constexpr std::chrono::seconds kLongestRetryWait{30};

// What an update that a Cancel stopped answers, whatever broke off then.
inline constexpr std::string_view kUpdateCancelled = "The update was cancelled.";

// Room kept free beyond the bytes still to download, on each file system that takes any: the file
// system's own blocks, and the old copies of changed files, each of which goes only when its new
// copy is moved into place.
inline constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{64} << 20;

// The moments of a running update where a test may step in (UpdateOptions::seam) with the job's
// stop, to stop it exactly there. A seam runs on the thread that reached the moment.
enum class UpdatePoint {
  hashing,       // before a local file is hashed
  verified,      // a download verified, before it is moved into place
  cleaning,      // before an unlisted file is deleted
  before_ready,  // the client complete, before "ready"
  before_game    // play's, once the update is done: before the game is started
};

// NOLINTBEGIN(readability-redundant-member-init): g++ warns of UpdateOptions{...} without them
using UpdateSeam = std::function<void(UpdatePoint, const std::stop_token& stop)>;

struct UpdateOptions {
  http::Limits limits = {};   // the requests' bounds; the job's own stop replaces `limits.stop`
  std::size_t transfers = 0;  // files at once; 0: kDefaultTransfers
  // The speed cap the downloads take their bytes from, shared with other updates; none: no cap.
  http::SpeedCap* cap = nullptr;
  // The bytes a second that the downloads, all together, must bring over each `limits.stall`
  // period; 0: kLeastDownloadRate.
  std::size_t least_rate = 0;
  // The wait before a file's second try, doubled before each later one, unless the site asks for
  // another; 0: kFirstRetryWait.
  std::chrono::milliseconds retry_wait{0};
  // Where what the launcher trusts of the site's signed releases is kept (releases.json), under
  // the client folder's name; none: nothing is kept from one update to the next.
  std::optional<Store> pins = std::nullopt;
  // The key (a line) that this build trusts for the site before any pin: the production site's.
  std::string built_in_key = {};
  // Every file hashed, whatever the record of verified files says.
  bool check_in_full = false;
  UpdateSeam seam = {};
};
// NOLINTEND(readability-redundant-member-init)

// The files that an update fetches, or that a check found to differ from what the site publishes:
// how many, and the bytes that the update downloads for them.
struct Changes {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Changes&) const = default;
};

// One update of one client folder. Two updates of one folder, in this process or another, run one
// after the other. A link to a folder inside the client folder is followed; a link at a listed
// file's place is replaced, never written through. Before any download, the bytes still to come
// must fit, with the margin, in the free space of each file system they go to (a linked folder's
// own). A part file that an earlier update left with its resume record is resumed from where it
// stops; one that nothing will resume goes before that check.
class UpdateJob {
 public:
  UpdateJob(std::filesystem::path folder, Events& events, UpdateOptions options = {});
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  // The stop that ends the job wherever it waits (the lock, a request, a hash, a chunk, the
  // clean-up), within about a second, with kUpdateCancelled; part files and their records stay.
  // A copy asks the same job to stop.
  std::stop_source stop_source() const { return stop_; }
  bool stop_requested() const { return stop_.stop_requested(); }

  // The "checking" step, the site asked where it publishes its client, then the update from there.
  Outcome<void> update_from_site(const std::string& web_url);
  // The update from `source`: the "downloading" steps and "ready". The caller has sent "checking".
  // Where the bucket holds a signed release, its files are those the release names and verified by
  // its digests, and it must be trusted; where it holds none, those of the listing, unless the
  // site's releases were signed before.
  Outcome<void> update_from(const ClientSource& source);
  // The check alone, every file hashed whatever the record of verified files says, with
  // "verifying" steps of the bytes read: what an update would fetch. Nothing is fetched.
  Outcome<Changes> verify_from_site(const std::string& web_url);

  // What the update fetched, once it succeeded.
  const Changes& changes() const { return changes_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  enum class Aim { update, verify };

  // The "checking" step and the site asked where it publishes its client.
  Outcome<ClientSource> source_of(const std::string& web_url) const;
  Outcome<void> run_from(const ClientSource& source, Aim aim);
  FileCheck file_check(Aim aim, const VerifiedFiles& earlier, VerifiedFiles& verified,
                       bool signed_sizes) const;
  void pass(UpdatePoint point) const;
  // The site's pin: kept, or the build's own key.
  std::optional<ReleasePin> pinned() const;
  Outcome<void> keep_pin(const ReleasePin& pin) const;
  // The release that stands in for the listing, if the bucket holds one; refused unless trusted.
  Outcome<std::optional<TrustedRelease>> trusted_release(const ClientSource& source) const;
  Outcome<void> update_locked(const ClientSource& source, std::vector<BucketObject> objects,
                              const std::optional<TrustedRelease>& trusted, Aim aim,
                              const VerifiedFiles& earlier, VerifiedFiles& verified);
  // `error`, or the cancel's when the stop was asked for.
  Error outcome_of(Error error) const;

  std::filesystem::path folder_;
  Events& events_;
  UpdateOptions options_;
  std::stop_source stop_;
  Changes changes_;
};

// Sends an "update" event. A listener that fails never stops the update.
void report_progress(Events& events, const Progress& progress);

}  // namespace velmora
