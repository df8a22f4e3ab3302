#include "devsite.hpp"

#include "accounts.hpp"
#include "devsite_bucket.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <thread>

namespace velmora::devsite {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kMaxBody = std::size_t{64} * 1024;
constexpr auto kGenerousWait = std::chrono::seconds(30);
// What a cut answer promises, and the part of it that is sent before the connection closes.
constexpr std::size_t kPromisedLength = 64;
constexpr std::string_view kSentPart = R"({"token":")";
const std::string kBucketPath = "/" + std::string(kBucketName);
const std::string kObjectsPath = kBucketPath + "/";
// Object bodies are read from disk through this much memory at a time.
constexpr std::size_t kObjectChunk = std::size_t{256} * 1024;
// A capped link lets this much time's worth of bytes go at once after it has been idle, as a
// link's buffers do, and saves up no more.
constexpr auto kRateBurst = std::chrono::milliseconds(10);
constexpr std::uint64_t kNoCut = std::numeric_limits<std::uint64_t>::max();
// Connections answered at once: more than a client's transfers (up to 32) and a reference tool's
// beside them.
constexpr std::size_t kConnectionThreads = 64;

using Fault = std::function<void(httplib::Response&)>;

void send_json(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(compact(body), "application/json");
}

OrderedJson to_json(const SignedIn& answer) {
  return {{"token", answer.token},
          {"expires", answer.expires},
          {"account", velmora::to_json(answer.account)}};
}

OrderedJson to_json(const Refusal& refusal) {
  OrderedJson body = {{"error", refusal.error}};
  if (refusal.field) body["field"] = *refusal.field;
  return body;
}

void reply(httplib::Response& res, const std::expected<SignedIn, Refusal>& result,
           int success_status) {
  if (result)
    send_json(res, success_status, to_json(*result));
  else
    send_json(res, result.error().status, to_json(result.error()));
}

// The text members `names` of a JSON object body, in that order.
template <std::size_t N>
std::expected<std::array<std::string, N>, Refusal> text_members(const std::string& body,
                                                                const char* const (&names)[N]) {
  auto json = parse_json(body);
  if (!json) return std::unexpected(Refusal{400, "The request is not JSON: " + json.error(), {}});
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    const auto member = json->is_object() ? json->find(names[i]) : json->end();
    if (member == json->end() || !member->is_string())
      return std::unexpected(
          Refusal{400, "Send " + std::string(names[i]) + " as text.", std::string(names[i])});
    values[i] = member->template get<std::string>();
  }
  return values;
}

void no_such_page(httplib::Response& res) {
  send_json(res, 404, {{"error", "There is no such page on this site."}});
}

void send_xml(httplib::Response& res, int status, const std::string& xml) {
  res.status = status;
  res.set_content(xml, "application/xml");
}

void no_such_bucket(httplib::Response& res) {
  send_xml(res, 404,
           error_xml("NoSuchBucket", "The specified bucket does not exist",
                     {{"BucketName", kBucketName}}));
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A range of an object that a GET asks for: from `first`, to `last` or the end.
struct AskedRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// S3 answers one range, "bytes=N-" or "bytes=N-M", and ignores every other form of the header
// (several ranges, a suffix range).
std::optional<AskedRange> single_range(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = whole_number(header.substr(0, dash));
  if (!first) return std::nullopt;
  const std::string_view rest = header.substr(dash + 1);
  if (rest.empty()) return AskedRange{*first, std::nullopt};
  const auto last = whole_number(rest);
  if (!last || *last < *first) return std::nullopt;
  return AskedRange{*first, last};
}

// What one answer sends of an object's file: the bytes from `first` to before `end`, of which
// those before `cut_at` go out before the connection closes.
struct Span {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t cut_at = kNoCut;
};

// An object's file, open for one answer and read through a buffer of its own.
struct ObjectFile {
  explicit ObjectFile(const std::filesystem::path& file)
      : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ObjectFile() {
    if (fd >= 0) ::close(fd);
  }
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;
  int fd;
  std::vector<char> buffer;
};

// How many answers are being made at once, and the most there have been.
class Gauge {
 public:
  void up() {
    std::lock_guard guard(mutex_);
    most_ = std::max(most_, ++now_);
  }
  void down() {
    std::lock_guard guard(mutex_);
    --now_;
  }
  std::size_t most() const {
    std::lock_guard guard(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t now_ = 0;
  std::size_t most_ = 0;
};

// One answer on a gauge, from its making until done() or its end. Only the answer's own thread
// uses it.
class Counted {
 public:
  explicit Counted(Gauge& gauge) : gauge_(&gauge) { gauge.up(); }
  ~Counted() { done(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void done() {
    if (gauge_) gauge_->down();
    gauge_ = nullptr;
  }

 private:
  Gauge* gauge_;
};

// The capacity of one link that every answer's body shares: a token bucket refilled at the rate,
// which holds kRateBurst's worth at most.
class Link {
 public:
  void set_rate(std::uint64_t bytes_per_second) {
    std::lock_guard guard(mutex_);
    rate_ = bytes_per_second;
    paid_until_ = std::chrono::steady_clock::now();
  }
  // The most bytes to ask for at once: a tenth of a second's worth, so that a slow link trickles
  // steadily rather than in rare bursts.
  std::size_t piece() {
    std::lock_guard guard(mutex_);
    if (rate_ == 0) return std::numeric_limits<std::size_t>::max();
    return std::max<std::size_t>(1, rate_ / 10);
  }
  // Waits until `bytes` more may go out; false if the link closes first.
  bool take(std::size_t bytes) {
    std::unique_lock guard(mutex_);
    if (rate_ == 0) return !closed_;
    const auto now = std::chrono::steady_clock::now();
    const auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
    paid_until_ = std::max(paid_until_, now - kRateBurst) + cost;
    const auto ready = paid_until_;
    return !closed_changed_.wait_until(guard, ready, [&] { return closed_; });
  }
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    closed_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  std::uint64_t rate_ = 0;
  // When the bytes given out so far will have gone at the rate.
  std::chrono::steady_clock::time_point paid_until_;
  bool closed_ = false;
};

// S3's error document for a failure that a knob asks for.
std::string failure_xml(int status, const std::string& key) {
  if (status == 403) return error_xml("AccessDenied", "Access Denied", {{"Key", key}});
  if (status == 416)
    return error_xml("InvalidRange", "The requested range is not satisfiable", {{"Key", key}});
  if (status == 412)
    return error_xml("PreconditionFailed",
                     "At least one of the pre-conditions you specified did not hold",
                     {{"Key", key}});
  if (status == 429 || status == 503)
    return error_xml("SlowDown", "Please reduce your request rate.", {{"Key", key}});
  return error_xml("InternalError", "We encountered an internal error. Please try again.",
                   {{"Key", key}});
}

std::string bearer_token(const httplib::Request& req) {
  constexpr std::string_view scheme = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  return header.starts_with(scheme) ? header.substr(scheme.size()) : std::string();
}

}  // namespace

struct DevSite::Impl {
  explicit Impl(std::optional<std::filesystem::path> file) : accounts(std::move(file)) {}

  struct Failing {
    int status = 0;
    std::size_t answers = 0;  // left to fail
    std::optional<int> retry_after;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  // Records the request and waits while its path is held; gives the path's fault, if any.
  Fault note(const httplib::Request& req);
  void log_answer(const httplib::Request& req, const httplib::Response& res);
  void log_line(const std::string& method, const std::string& path, std::uint64_t bytes);
  void route(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res);
  void enrol(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  void client(const httplib::Request& req, httplib::Response& res);
  void listing(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> endless_page(const httplib::Request& req);
  void object(const httplib::Request& req, httplib::Response& res,
              std::shared_ptr<Counted> answering);
  // The object's ETag, without quotes: the file's SHA-256 unless a knob says otherwise.
  std::string answered_etag(const std::string& key, const std::string& sha256) const;
  // The range of the object whose ETag is `etag` that the request asks for and gets, if any.
  std::optional<AskedRange> honoured_range(const httplib::Request& req,
                                           const std::string& etag) const;
  // The x-amz-checksum-sha256 of the object: the base64 of its SHA-256 unless a knob says other.
  std::string checksum_of(const std::string& key, const std::string& sha256) const;
  // Where the object's next answer is cut, if it is.
  std::uint64_t next_cut(const std::string& key, std::uint64_t end);
  // The failure that the object's next fetch gets instead of the object, if any.
  std::optional<Failing> next_failure(const httplib::Request& req, const std::string& key);
  void send_body(const httplib::Request& req, httplib::Response& res,
                 std::shared_ptr<ObjectFile> file, const Span& span, const std::string& key,
                 std::shared_ptr<Counted> answering);
  void count_sent(const std::string& key, std::int64_t bytes);
  std::shared_ptr<const Bucket> published() const;
  std::string url() const { return "http://" + std::string(kHost) + ":" + std::to_string(port); }
  void set_fault(const std::string& path, Fault fault);

  Accounts accounts;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listener_done = false;
  int port = 0;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::map<std::string, Fault> faults;
  std::set<std::string> held;
  bool stopping = false;
  std::vector<Received> received;
  std::shared_ptr<const Bucket> bucket;  // none until published
  ListingOverrides listed;
  std::map<std::string, std::string> checksums;  // answered instead of the file's, by key
  std::optional<OrderedJson> named_bucket;       // what "/api/client" answers instead
  std::optional<std::string> endless_contents;   // of every page of a listing without end
  std::chrono::milliseconds latency{0};
  std::ostream* request_log = nullptr;
  struct Cut {
    std::uint64_t after_bytes = 0;
    std::optional<std::size_t> answers;  // left to cut; none: every one
  };
  std::map<std::string, Cut> cuts;  // by key
  bool ranges_ignored = false;
  bool if_range_ignored = false;
  std::map<std::string, std::string> answered_etags;  // by key, without quotes
  std::optional<int> ranges_refused;                  // the status a ranged fetch gets
  std::map<std::string, Failing> failing;             // by key
  bool ranges_whole = false;
  std::map<std::string, std::uint64_t> sent;  // body bytes of each object, by key
  Gauge objects_at_once;
  Link link;
};

void DevSite::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // httplib would cut a body to the Range on its own whatever status the answer has; the site
  // reads Range itself, so that what it sends is what its head says.
  const_cast<httplib::Request&>(req).ranges.clear();
  // An object's GET is being answered from its arrival, its latency and hold included.
  auto answering = req.method == "GET" && req.path.starts_with(kObjectsPath)
                       ? std::make_shared<Counted>(objects_at_once)
                       : nullptr;
  if (const Fault fault = note(req))
    fault(res);
  else if (answering)
    object(req, res, std::move(answering));
  else
    route(req, res);
  log_answer(req, res);
}

// A program's requests and bytes, counted from outside it. An answer made whole is written before
// it goes out; an object's body once it has ended, with the bytes that went, which a client that
// gives up early cuts short.
void DevSite::Impl::log_answer(const httplib::Request& req, const httplib::Response& res) {
  if (!res.content_provider_) log_line(req.method, req.path, res.body.size());
}

void DevSite::Impl::log_line(const std::string& method, const std::string& path,
                             std::uint64_t bytes) {
  std::lock_guard guard(lock);
  if (request_log) *request_log << method << ' ' << path << ' ' << bytes << '\n' << std::flush;
}

Fault DevSite::Impl::note(const httplib::Request& req) {
  std::unique_lock guard(lock);
  if (latency.count() > 0) {
    const auto waited = latency;
    guard.unlock();
    std::this_thread::sleep_for(waited);
    guard.lock();
  }
  received.push_back(Received{req.method, req.path, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type"), req.body, req.remote_port,
                              req.get_header_value("Range"), req.get_header_value("If-Range"),
                              req.get_header_value("If-Match"),
                              req.get_header_value("x-amz-checksum-mode"),
                              req.get_header_value("Via")});
  changed.notify_all();
  changed.wait(guard, [&] { return stopping || !held.contains(req.path); });
  const auto fault = faults.find(req.path);
  return fault == faults.end() ? Fault() : fault->second;
}

void DevSite::Impl::route(const httplib::Request& req, httplib::Response& res) {
  using Route = void (Impl::*)(const httplib::Request&, httplib::Response&);
  static const std::map<std::pair<std::string, std::string>, Route> routes = {
      {{"POST", "/api/login"}, &Impl::login},
      {{"POST", "/api/register"}, &Impl::enrol},
      {{"GET", "/api/me"}, &Impl::me},
      // Where the launcher finds the game, and the bucket's listing.
      {{"GET", "/api/client"}, &Impl::client},
      {{"GET", kBucketPath}, &Impl::listing},
  };
  if (const auto found = routes.find({req.method, req.path}); found != routes.end())
    return (this->*found->second)(req, res);
  no_such_page(res);
}

void DevSite::Impl::login(const httplib::Request& req, httplib::Response& res) {
  auto form = text_members(req.body, {"login", "password"});
  if (!form) return reply(res, std::unexpected(form.error()), 200);
  auto& [login, password] = *form;
  reply(res, accounts.sign_in({std::move(login), std::move(password)}), 200);
}

void DevSite::Impl::enrol(const httplib::Request& req, httplib::Response& res) {
  auto form = text_members(req.body, {"username", "email", "password", "confirm"});
  if (!form) return reply(res, std::unexpected(form.error()), 201);
  auto& [username, email, password, confirm] = *form;
  reply(res,
        accounts.sign_up(
            {std::move(username), std::move(email), std::move(password), std::move(confirm)}),
        201);
}

void DevSite::Impl::me(const httplib::Request& req, httplib::Response& res) {
  reply(res, accounts.confirm(bearer_token(req)), 200);
}

// NOLINTNEXTLINE(readability-make-member-function-const): a Route, which every handler is
void DevSite::Impl::client(const httplib::Request&, httplib::Response& res) {
  {
    std::lock_guard guard(lock);
    if (named_bucket) return send_json(res, 200, *named_bucket);
  }
  const auto bucket = published();
  if (!bucket) return no_such_page(res);
  send_json(res, 200, {{"url", url() + kBucketPath}, {"game", bucket->prefix}});
}

void DevSite::Impl::listing(const httplib::Request& req, httplib::Response& res) {
  if (auto endless = endless_page(req)) return send_xml(res, 200, *endless);
  const auto bucket = published();
  if (!bucket) return no_such_bucket(res);
  ListingOverrides overrides;
  {
    std::lock_guard guard(lock);
    overrides = listed;
  }
  ListingQuery query;
  if (req.has_param("list-type")) query.list_type = req.get_param_value("list-type");
  query.prefix = req.get_param_value("prefix");
  if (req.has_param("continuation-token"))
    query.continuation_token = req.get_param_value("continuation-token");
  const auto page = list_objects(*bucket, query, overrides);
  if (page)
    send_xml(res, 200, *page);
  else
    send_xml(res, page.error().status, page.error().xml);
}

std::optional<std::string> DevSite::Impl::endless_page(const httplib::Request& req) {
  std::string contents;
  {
    std::lock_guard guard(lock);
    if (!endless_contents) return std::nullopt;
    contents = *endless_contents;
  }
  const std::string token = req.get_param_value("continuation-token");
  const std::string next = std::to_string(token.empty() ? 1 : std::stoull(token) + 1);
  return "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>" + next +
         "</NextContinuationToken>" + contents + "</ListBucketResult>";
}

void DevSite::Impl::object(const httplib::Request& req, httplib::Response& res,
                           std::shared_ptr<Counted> answering) {
  const auto bucket = published();
  if (!bucket) return no_such_bucket(res);
  const std::string key = req.path.substr(kObjectsPath.size());
  if (const auto failure = next_failure(req, key)) {
    if (failure->retry_after) res.set_header("Retry-After", std::to_string(*failure->retry_after));
    return send_xml(res, failure->status, failure_xml(failure->status, key));
  }
  const BucketObject* object = bucket->find(key);
  if (!object)
    return send_xml(res, 404,
                    error_xml("NoSuchKey", "The specified key does not exist.", {{"Key", key}}));
  auto file = std::make_shared<ObjectFile>(object->file);
  struct stat status {};
  if (file->fd < 0 || ::fstat(file->fd, &status) != 0)
    return send_xml(
        res, 500, error_xml("InternalError", "The object's file cannot be read.", {{"Key", key}}));
  // The file as it is now: publishing again is only needed to update the listing.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::string etag = "\"" + answered_etag(key, object->sha256) + "\"";
  // As S3 does: a request held to another version of the object is refused whole.
  if (req.has_header("If-Match") && req.get_header_value("If-Match") != etag)
    return send_xml(res, 412, failure_xml(412, key));
  const auto range = honoured_range(req, etag);
  if (range && range->first >= size) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return send_xml(res, 416,
                    error_xml("InvalidRange", "The requested range is not satisfiable",
                              {{"RangeRequested", req.get_header_value("Range")},
                               {"ActualObjectSize", std::to_string(size)}}));
  }
  res.status = range ? 206 : 200;
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");
  if (!range && req.get_header_value("x-amz-checksum-mode") == "ENABLED")
    res.set_header("x-amz-checksum-sha256", checksum_of(key, object->sha256));
  const std::uint64_t end = range && range->last ? std::min(*range->last + 1, size) : size;
  const Span span{.first = range ? range->first : 0, .end = end, .cut_at = next_cut(key, end)};
  if (range)
    res.set_header("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                        std::to_string(span.end - 1) + "/" + std::to_string(size));
  // httplib takes a provider only for a body of at least one byte.
  if (span.first == span.end) return res.set_content("", "application/octet-stream");
  send_body(req, res, std::move(file), span, key, std::move(answering));
}

std::optional<AskedRange> DevSite::Impl::honoured_range(const httplib::Request& req,
                                                        const std::string& etag) const {
  bool whole = false;
  bool any_if_range = false;
  {
    std::lock_guard guard(lock);
    if (ranges_ignored) return std::nullopt;
    whole = ranges_whole;
    any_if_range = if_range_ignored;
  }
  if (!any_if_range && req.has_header("If-Range") && req.get_header_value("If-Range") != etag)
    return std::nullopt;
  const auto range = single_range(req.get_header_value("Range"));
  if (range && whole) return AskedRange{};
  return range;
}

std::string DevSite::Impl::checksum_of(const std::string& key, const std::string& sha256) const {
  {
    std::lock_guard guard(lock);
    if (const auto given = checksums.find(key); given != checksums.end()) return given->second;
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < sha256.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(sha256.substr(i, 2), nullptr, 16)));
  return encode_base64(bytes);
}

std::optional<DevSite::Impl::Failing> DevSite::Impl::next_failure(const httplib::Request& req,
                                                                  const std::string& key) {
  std::lock_guard guard(lock);
  if (ranges_refused && req.has_header("Range"))
    return Failing{.status = *ranges_refused, .answers = 1, .retry_after = std::nullopt};
  const auto found = failing.find(key);
  if (found == failing.end()) return std::nullopt;
  const Failing failure = found->second;
  if (--found->second.answers == 0) failing.erase(found);
  return failure;
}

std::string DevSite::Impl::answered_etag(const std::string& key, const std::string& sha256) const {
  std::lock_guard guard(lock);
  const auto answered = answered_etags.find(key);
  return answered == answered_etags.end() ? sha256 : answered->second;
}

std::uint64_t DevSite::Impl::next_cut(const std::string& key, std::uint64_t end) {
  std::lock_guard guard(lock);
  const auto cut = cuts.find(key);
  // An answer that ends before the cut is no answer the cut is for.
  if (cut == cuts.end() || end <= cut->second.after_bytes) return kNoCut;
  const std::uint64_t at = cut->second.after_bytes;
  if (auto& left = cut->second.answers; left && --*left == 0) cuts.erase(cut);
  return at;
}

// The span's bytes from disk as httplib asks for them, each piece drawn from the link first. The
// answer stops being counted before its last piece goes out: its client may ask again as soon as
// that has arrived.
void DevSite::Impl::send_body(const httplib::Request& req, httplib::Response& res,
                              std::shared_ptr<ObjectFile> file, const Span& span,
                              const std::string& key, std::shared_ptr<Counted> answering) {
  file->buffer.resize(kObjectChunk);
  auto went = std::make_shared<std::uint64_t>(0);
  const auto on_end = [this, answering, went, method = req.method, path = req.path](bool) {
    answering->done();
    log_line(method, path, *went);
  };
  res.set_content_provider(
      span.end - span.first, "application/octet-stream",
      [this, file = std::move(file), span, key, answering = std::move(answering), went](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::uint64_t at = span.first + offset;
        if (at >= span.cut_at) {
          answering->done();
          return false;
        }
        const std::size_t wanted = std::min({length, file->buffer.size(), link.piece(),
                                             static_cast<std::size_t>(span.cut_at - at)});
        const ssize_t got = ::pread(file->fd, file->buffer.data(), wanted, static_cast<off_t>(at));
        if (got <= 0 || !link.take(static_cast<std::size_t>(got))) return false;
        if (at + static_cast<std::uint64_t>(got) == span.end) answering->done();
        // Counted before it goes, so that a client that has the bytes finds them counted.
        count_sent(key, got);
        if (sink.write(file->buffer.data(), static_cast<std::size_t>(got))) {
          *went += static_cast<std::uint64_t>(got);
          return true;
        }
        count_sent(key, -got);
        return false;
      },
      on_end);
}

void DevSite::Impl::count_sent(const std::string& key, std::int64_t bytes) {
  std::lock_guard guard(lock);
  sent[key] += static_cast<std::uint64_t>(bytes);
}

std::shared_ptr<const Bucket> DevSite::Impl::published() const {
  std::lock_guard guard(lock);
  return bucket;
}

void DevSite::Impl::set_fault(const std::string& path, Fault fault) {
  std::lock_guard guard(lock);
  faults.insert_or_assign(path, std::move(fault));
}

DevSite::DevSite(std::optional<std::filesystem::path> accounts_file)
    : impl_(std::make_unique<Impl>(std::move(accounts_file))) {
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.set_payload_max_length(kMaxBody);
  // httplib keeps each connection on one thread of its pool, by default of eight: a ninth
  // connection at once would wait for one of them to close, as a real bucket's never does.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  // An answer's head and body go out in separate writes: with Nagle's algorithm the body's last
  // piece would wait for the client's delayed acknowledgement on a kept-alive connection.
  impl_->server.set_tcp_nodelay(true);
  // A client may make all the requests of a client update over one connection, as it may with a
  // real bucket; httplib would close it after five.
  impl_->server.set_keep_alive_max_count(100000);
  // httplib's default SO_REUSEPORT would let a second site share a busy port and answer half of
  // the requests with accounts and tokens it does not know; a busy port must refuse instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

DevSite::~DevSite() { stop(); }

std::expected<void, std::string> DevSite::start(int port) {
  if (auto loaded = impl_->accounts.load(); !loaded) return loaded;
  // Writing an answer to a client that has given up would raise SIGPIPE and end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto& server = impl_->server;
  impl_->port = port == 0 ? server.bind_to_any_port(kHost) : port;
  if (impl_->port < 0 || (port != 0 && !server.bind_to_port(kHost, port)))
    return std::unexpected(std::string(kHost) + ":" + std::to_string(port) +
                           ": cannot listen there");
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listener_done = true;
  });
  // Stopping works only once the server runs.
  while (!server.is_running() && !impl_->listener_done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevSite::stop() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->link.close();
  if (impl_->listener.joinable()) {
    impl_->server.stop();
    impl_->listener.join();
  }
}

int DevSite::port() const { return impl_->port; }

std::string DevSite::url() const { return impl_->url(); }

std::expected<void, std::string> DevSite::publish(const BucketOptions& options) {
  auto bucket = Bucket::scan(options);
  if (!bucket) return std::unexpected(bucket.error());
  auto shared = std::make_shared<const Bucket>(std::move(*bucket));
  std::lock_guard guard(impl_->lock);
  impl_->bucket = std::move(shared);
  return {};
}

std::string DevSite::bucket_url() const { return url() + kBucketPath; }

void DevSite::list_etag(const std::string& key, const std::string& etag) {
  std::lock_guard guard(impl_->lock);
  impl_->listed.etags.insert_or_assign(key, etag);
}

void DevSite::store_etag(const std::string& key, const std::string& etag) {
  std::lock_guard guard(impl_->lock);
  impl_->listed.etags.insert_or_assign(key, etag);
  impl_->answered_etags.insert_or_assign(key, etag);
}

void DevSite::name_bucket(std::string url, std::string prefix) {
  std::lock_guard guard(impl_->lock);
  impl_->named_bucket = OrderedJson{{"url", std::move(url)}, {"game", std::move(prefix)}};
}

void DevSite::answer_checksum(const std::string& key, const std::string& checksum) {
  std::lock_guard guard(impl_->lock);
  impl_->checksums.insert_or_assign(key, checksum);
}

void DevSite::list_size(const std::string& key, std::uint64_t size) {
  std::lock_guard guard(impl_->lock);
  impl_->listed.sizes.insert_or_assign(key, size);
}

void DevSite::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard guard(impl_->lock);
  impl_->latency = latency;
}

void DevSite::log_requests(std::ostream* log) {
  std::lock_guard guard(impl_->lock);
  impl_->request_log = log;
}

void DevSite::list_endlessly(std::string contents) {
  std::lock_guard guard(impl_->lock);
  impl_->endless_contents = std::move(contents);
}

void DevSite::spell_truncated(std::optional<std::string> truncated,
                              std::optional<std::string> not_truncated) {
  std::lock_guard guard(impl_->lock);
  impl_->listed.truncated = std::move(truncated);
  impl_->listed.not_truncated = std::move(not_truncated);
}

void DevSite::cut_object(const std::string& key, std::size_t after_bytes,
                         std::optional<std::size_t> answers) {
  std::lock_guard guard(impl_->lock);
  if (answers == 0)
    impl_->cuts.erase(key);
  else
    impl_->cuts.insert_or_assign(key, Impl::Cut{after_bytes, answers});
}

void DevSite::ignore_ranges() {
  std::lock_guard guard(impl_->lock);
  impl_->ranges_ignored = true;
}

void DevSite::ignore_if_range() {
  std::lock_guard guard(impl_->lock);
  impl_->if_range_ignored = true;
}

void DevSite::refuse_ranges(int status) {
  std::lock_guard guard(impl_->lock);
  impl_->ranges_refused = status;
}

void DevSite::fail_object(const std::string& key, int status, std::size_t answers,
                          std::optional<int> retry_after) {
  std::lock_guard guard(impl_->lock);
  if (answers == 0)
    impl_->failing.erase(key);
  else
    impl_->failing.insert_or_assign(key, Impl::Failing{status, answers, retry_after});
}

void DevSite::answer_ranges_whole() {
  std::lock_guard guard(impl_->lock);
  impl_->ranges_whole = true;
}

std::uint64_t DevSite::object_bytes_sent(const std::string& key) const {
  std::lock_guard guard(impl_->lock);
  const auto sent = impl_->sent.find(key);
  return sent == impl_->sent.end() ? 0 : sent->second;
}

std::size_t DevSite::most_objects_at_once() const { return impl_->objects_at_once.most(); }

void DevSite::set_rate(std::uint64_t bytes_per_second) { impl_->link.set_rate(bytes_per_second); }

void DevSite::answer(const std::string& path, int status, const std::string& body,
                     const std::string& content_type) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

void DevSite::redirect(const std::string& path, const std::string& location, int status) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

void DevSite::cut(const std::string& path, int status) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = status;
    res.set_content_provider(kPromisedLength, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(kSentPart.data(), kSentPart.size());
                               return false;
                             });
  });
}

void DevSite::trickle(const std::string& path, const std::string& body, std::size_t piece,
                      std::chrono::milliseconds pause) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [body, piece, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(pause);
          return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
        });
  });
}

void DevSite::endless(const std::string& path) {
  impl_->set_fault(path, [](httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string kPiece = "{\"token\":\"" + std::string(std::size_t{64} * 1024, 't');
      return sink.write(kPiece.data(), kPiece.size());
    });
  });
}

void DevSite::hold(const std::string& path) {
  std::lock_guard guard(impl_->lock);
  impl_->held.insert(path);
}

void DevSite::release() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->held.clear();
  }
  impl_->changed.notify_all();
}

std::vector<Received> DevSite::received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

bool DevSite::wait_for_requests(std::size_t count) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, kGenerousWait,
                                 [&] { return impl_->received.size() >= count; });
}

}  // namespace velmora::devsite
