// The HTTP client's part that does not depend on the system: whole answers, streamed bodies, and
// the wording of a failed status.
#include "http_system.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::http {

std::expected<Response, std::string> send(const Request& request, const Limits& limits) {
  std::string body;
  bool too_long = false;
  const ChunkSink keep = [&](std::string_view chunk) {
    too_long = limits.max_body != 0 && chunk.size() > limits.max_body - body.size();
    if (!too_long) body.append(chunk);
    return !too_long;
  };
  auto streamed = system::perform(request, {}, keep, limits, system::kWholePiece);
  if (!streamed) return std::unexpected(streamed.error());
  Response response{.status = streamed->status, .body = std::move(body)};
  if (too_long)
    response.body =
        std::unexpected("the answer is longer than " + std::to_string(limits.max_body) + " bytes");
  else if (!streamed->body)
    response.body = std::unexpected(streamed->body.error());
  return response;
}

namespace {

// What the bucket holds at most: a fifth of a second at the rate.
constexpr double kBucketSeconds = 0.2;
// A wait for the bucket looks again this often, so that a change of the cap applies soon.
constexpr std::chrono::milliseconds kLongestCapWait{100};
// Under a cap, pieces are read this large at most: a piece passes the cap whole.
constexpr std::size_t kCappedPiece = std::size_t{64} * 1024;

}  // namespace

void SpeedCap::set(std::uint64_t rate) {
  {
    const std::lock_guard lock(mutex_);
    refill(Clock::now());
    if (rate_ == 0) bytes_ = 0;
    rate_ = rate;
    bytes_ = std::min(bytes_, static_cast<double>(rate_) * kBucketSeconds);
    ++changes_;
  }
  changed_.notify_all();
}

std::uint64_t SpeedCap::rate() const {
  const std::lock_guard lock(mutex_);
  return rate_;
}

void SpeedCap::refill(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - filled_).count();
  filled_ = now;
  const double most = static_cast<double>(rate_) * kBucketSeconds;
  bytes_ = std::min(most, bytes_ + seconds * static_cast<double>(rate_));
}

bool SpeedCap::take(std::uint64_t bytes, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested()) return false;
    if (rate_ == 0) return true;
    refill(Clock::now());
    if (bytes_ > 0) {
      bytes_ -= static_cast<double>(bytes);
      return true;
    }
    const auto until_some =
        std::chrono::duration<double>((1 - bytes_) / static_cast<double>(rate_));
    const auto wait = std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(until_some), kLongestCapWait);
    const std::uint64_t seen = changes_;
    changed_.wait_for(lock, stop, wait, [&] { return changes_ != seen; });
  }
}

std::expected<Streamed, std::string> get_stream(const std::string& url,
                                                const std::vector<std::string>& headers,
                                                const HeadSink& on_head, const ChunkSink& on_chunk,
                                                const Limits& limits) {
  const Request request{.method = Method::get,
                        .url = url,
                        .headers = headers,
                        .body = {},
                        .redirects = Redirects::any_origin};
  if (!limits.cap) return system::perform(request, on_head, on_chunk, limits, system::kStreamPiece);
  const ChunkSink capped = [&](std::string_view chunk) {
    return limits.cap->take(chunk.size(), limits.stop) && on_chunk(chunk);
  };
  const std::size_t piece = limits.cap->rate() > 0 ? kCappedPiece : system::kStreamPiece;
  return system::perform(request, on_head, capped, limits, piece);
}

namespace {

std::mutex proxy_mutex;
Proxy chosen_proxy;  // under proxy_mutex

}  // namespace

void use_proxy(Proxy proxy) {
  const std::lock_guard lock(proxy_mutex);
  chosen_proxy = std::move(proxy);
}

Proxy proxy_in_use() {
  const std::lock_guard lock(proxy_mutex);
  return chosen_proxy;
}

void Head::add_line(std::string_view line) {
  const auto colon = line.find(':');
  // Drops the status line and the blank line that ends a head, as neither has a colon, and a line
  // with no name before it.
  if (colon == std::string_view::npos || colon == 0) return;
  constexpr std::string_view kSpace = " \t\r\n";
  std::string_view value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(kSpace);
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  // For an empty value the search gives `npos`, and adding 1 wraps it to 0, so the field is kept
  // with an empty value.
  value = value.substr(0, value.find_last_not_of(kSpace) + 1);
  fields.emplace_back(line.substr(0, colon), value);
}

bool same_field_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter because `std::tolower` is undefined for a negative `char`.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> Head::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields)
    if (same_field_name(field_name, name)) return value;
  return std::nullopt;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // Setting bit 0x20 turns 'H' (0x48) into 'h' (0x68) and leaves ':' and '/' as they are, since
  // both already have it. The length test comes first because `std::equal` reads eight characters
  // of `url`.
  return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(),
                                                   [](char a, char b) { return a == (b | 0x20); });
}

// curl's own wording for CURLOPT_FAILONERROR, which the launcher decides for itself instead so
// that it still sees the answer; the Windows side reads alike.
std::optional<std::string> status_failure(long status) {
  if (status < 400 || status > 599) return std::nullopt;
  return "The requested URL returned error: " + std::to_string(status);
}

}  // namespace velmora::http
