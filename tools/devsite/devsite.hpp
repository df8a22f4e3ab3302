// The local accounts site: "/api/login", "/api/register" and "/api/me" on the loopback address,
// for the demo and for tests. Tests also use its fault knobs to make it misbehave on a path.
// It can also publish a folder as an anonymous S3-style bucket, the way game files are hosted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::devsite {

// One request as the site received it.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  int remote_port = 0;        // the client's end of the connection it came over
  std::string range;          // the Range header's value
  std::string if_range;       // the If-Range header's value
  std::string if_match;       // the If-Match header's value
  std::string checksum_mode;  // the x-amz-checksum-mode header's value
  std::string via;            // the Via header's value: the proxies it came through
};

// A folder to publish as a bucket.
struct BucketOptions {
  std::filesystem::path folder;  // every regular file below it is an object
  std::string prefix = "game/";  // each object's key is prefix + the file's path relative to folder
  std::size_t page_size = 1000;  // keys per listing page
};

class DevSite {
 public:
  // Accounts live in memory, or in `accounts_file` when one is given.
  explicit DevSite(std::optional<std::filesystem::path> accounts_file = std::nullopt);
  ~DevSite();
  DevSite(const DevSite&) = delete;
  DevSite& operator=(const DevSite&) = delete;

  // Answers on 127.0.0.1:`port`; port 0 takes a free one.
  std::expected<void, std::string> start(int port = 0);
  // Lets held requests go, then waits for the site to stop answering.
  void stop();
  int port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Fault knobs, each for one exact request path. A later knob for a path replaces an earlier.
  // Answer with this status and body.
  void answer(const std::string& path, int status, const std::string& body,
              const std::string& content_type = "application/json");
  // Answer `status` (307 and 308 keep the method, 301 to 303 turn a POST into a GET) with this
  // Location.
  void redirect(const std::string& path, const std::string& location, int status = 307);
  // Answer 200 with a body that never ends.
  void endless(const std::string& path);
  // Answer with this status, promise a body and close the connection part way through it.
  void cut(const std::string& path, int status);
  // Answer 200 with this body, sent `piece` bytes at a time with `pause` before each piece after
  // the first: a slow site that still makes progress.
  void trickle(const std::string& path, const std::string& body, std::size_t piece,
               std::chrono::milliseconds pause);
  // Every answer waits this long before it is made: a bucket one round trip away, as a real one
  // is, where loopback has none.
  void set_latency(std::chrono::milliseconds latency);
  // Object bodies, all answers together, go out at no more than this many bytes a second: the
  // capacity of one link, which parallel transfers share. 0: no cap.
  void set_rate(std::uint64_t bytes_per_second);
  // Each request makes a line "METHOD PATH BYTES" on `log` (none: no lines), BYTES the answer's
  // body: before it goes out, or for an object's body the bytes that went, once it has ended.
  void log_requests(std::ostream* log);
  // Requests on the path wait until `release` (or `stop`), then go on as usual.
  void hold(const std::string& path);
  void release();

  // Publishes `options.folder` as an anonymous bucket at bucket_url() and makes "/api/client"
  // answer {"url": bucket_url(), "game": prefix}. Every file is hashed now, once: publish again
  // to take changed files in. The error names the folder or the file that cannot be read.
  // Objects are answered as S3 answers them: with their ETag (the quoted digest) and
  // "Accept-Ranges: bytes"; "Range: bytes=N-" or "bytes=N-M" gets 206 with those bytes and their
  // Content-Range, unless an If-Range names another ETag (200, the whole body); a range that starts
  // at or past the end gets 416 with an InvalidRange document; any other Range form is ignored.
  // An If-Match that names another ETag gets 412 with a PreconditionFailed document.
  // (A Range that httplib cannot read, such as "bytes=5-2", it answers with an empty 416 itself,
  // before the site hears of the request.)
  std::expected<void, std::string> publish(const BucketOptions& options);
  std::string bucket_url() const;  // url() + "/bucket"
  // Makes "/api/client" answer {"url": url, "game": prefix}: a bucket that another server holds.
  void name_bucket(std::string url, std::string prefix);

  // Fault knobs for one object, by its full key. A later knob for a key replaces an earlier, and
  // knobs outlast a new publish.
  // The listing shows this ETag text (still within quotes) instead of the file's digest.
  void list_etag(const std::string& key, const std::string& etag);
  // The object is listed and answered with this ETag (within quotes), and If-Range is held to it:
  // a store whose ETags are MD5s or checksums of parts rather than the file's SHA-256.
  void store_etag(const std::string& key, const std::string& etag);
  // A whole object's answer to a request with "x-amz-checksum-mode: ENABLED" names this as its
  // x-amz-checksum-sha256 instead of the base64 of the file's SHA-256, as S3 names the checksum
  // that its publisher gave.
  void answer_checksum(const std::string& key, const std::string& checksum);
  // The listing shows this size instead of the file's.
  void list_size(const std::string& key, std::uint64_t size);
  // Every listing page is truncated, names a new continuation token and holds `contents`.
  void list_endlessly(std::string contents);
  // Listing pages spell IsTruncated with these texts, for a page that is truncated and for the
  // last; none leaves the element out.
  void spell_truncated(std::optional<std::string> truncated,
                       std::optional<std::string> not_truncated);
  // Fetching the object promises what was asked for but sends the file's bytes only up to its
  // first `after_bytes`, then closes the connection: a fetch of a range that starts at or past
  // that point closes right after the head. The next `answers` fetches that reach that point are
  // cut so, and later ones are whole; none: every fetch. A fetch that ends before it is whole.
  void cut_object(const std::string& key, std::size_t after_bytes,
                  std::optional<std::size_t> answers = std::nullopt);
  // Objects are always answered whole with 200, whatever Range asks: a site that ignores ranges.
  void ignore_ranges();
  // A Range is honoured whatever If-Range names, with the object's own ETag in the head, as Ceph's
  // RADOS Gateway does.
  void ignore_if_range();
  // A fetch that names a Range is answered with this status (416, 412, a 5xx) and an error
  // document.
  void refuse_ranges(int status);
  // The next `answers` fetches of the object are answered with this status (a 5xx, 429, 403...)
  // and an error document, with a Retry-After of `retry_after` seconds when given.
  void fail_object(const std::string& key, int status, std::size_t answers,
                   std::optional<int> retry_after = std::nullopt);
  // A range that would be honoured is answered 206 with the whole object from its first byte: a
  // store whose ranges are broken.
  void answer_ranges_whole();

  // Body bytes of the object sent so far, over all its answers.
  std::uint64_t object_bytes_sent(const std::string& key) const;
  // The most object GETs that were being answered at one time: each from its request's arrival
  // until the last piece of its body was handed to the connection, or the connection broke (a
  // client that has the whole body never finds its answer still counted).
  std::size_t most_objects_at_once() const;

  std::vector<Received> received() const;
  // Waits until `count` requests have come in; false if they have not after a generous while.
  bool wait_for_requests(std::size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::devsite
