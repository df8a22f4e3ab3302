// HTTP requests over libcurl: one new client per request, HTTP/1.1, redirects followed (at most
// 10), the system's trusted certificates. Every failure is the client's own one-line description.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

// No request waits for ever. A player on a slow link still gets a connection within the first
// bound and still receives a byte within the second; a site that does neither is treated as out
// of reach.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kStallTimeout{30};
// A whole answer that the launcher waits for before it goes on (an accounts answer, a listing
// page) takes at most this long: far past any real one, and a site that trickles is cut off.
inline constexpr std::chrono::seconds kAnswerTime{60};

// One speed cap that every transfer drawing from it shares, whatever their number: a bucket of
// bytes that fills at the cap's rate and holds a fifth of a second's worth, from which each piece
// of a body is taken before it is handed on. A piece larger than what the bucket holds leaves it
// in debt, which the next pieces wait out, so that over any few seconds the bytes stay at the
// rate. A change applies at once, to the waits running too.
class SpeedCap {
 public:
  // Bytes a second; 0: no cap.
  void set(std::uint64_t rate);
  std::uint64_t rate() const;
  // Waits until `bytes` may pass; false when `stop` was asked for first.
  bool take(std::uint64_t bytes, const std::stop_token& stop);

 private:
  using Clock = std::chrono::steady_clock;
  void refill(Clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t rate_ = 0;
  double bytes_ = 0;  // in the bucket; below 0 while in debt
  Clock::time_point filled_ = Clock::now();
  std::uint64_t changes_ = 0;  // of the rate, which wake the waits
};

struct Limits {
  std::chrono::seconds connect = kConnectTimeout;  // name lookup, connection and TLS handshake
  std::chrono::seconds stall = kStallTimeout;      // no byte received for this long
  std::chrono::seconds total{0};                   // the whole request; 0: no limit
  std::size_t max_body = 0;                        // bytes of a body that send() keeps; 0: no limit
  // Certificates to trust instead of the system's (a PEM file), for a site of the tests' own on a
  // throwaway certificate; empty: the system's. The Windows build always takes the system's.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Limits{...} without it
  std::string ca_file = {};
  // The request ends, as one that failed, soon after this stop is asked for (a player's Cancel):
  // at the next piece of the body, and while it waits for the site within about a second.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of Limits{...} without it
  std::stop_token stop = {};
  // The cap the body's pieces are taken from; none: no cap.
  SpeedCap* cap = nullptr;
};

enum class Method { get, post };

// Where a redirect may lead. Never from https to http, either way.
enum class Redirects {
  same_origin,  // the same scheme, host and port: for requests that carry a password or token
  any_origin,   // for requests that carry nothing secret
};

struct Request {
  Method method = Method::get;
  std::string url;                   // sent as given: nothing is trimmed or encoded
  std::vector<std::string> headers;  // "Name: value", without line breaks
  std::string body;                  // sent with POST only
  Redirects redirects = Redirects::same_origin;
};

// The final answer, whose head has arrived. `body` is the whole body, or the description of why
// it could not be read in full.
struct Response {
  long status = 0;
  std::expected<std::string, std::string> body;
};

// Sends the request and reads the whole answer. An error means that no answer head arrived (the
// URL is not absolute, no connection, TLS, redirect limit or a redirect refused, time-out). A
// body longer than `limits.max_body` is an error of the body.
std::expected<Response, std::string> send(const Request& request, const Limits& limits = {});

// Receives each piece of the body as it arrives; returning false stops the transfer.
using ChunkSink = std::function<bool(std::string_view chunk)>;

// The head of the final answer: its status and its header fields as they came.
struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>>
      fields;  // name, value without the spaces round it

  // Keeps the field of a header line "Name: value"; anything else is skipped.
  void add_line(std::string_view line);
  // The value of the first field of that name, in any letter case; none when there is none.
  std::optional<std::string> field(std::string_view name) const;
};

// Whether two header field names are the same: they ignore letter case.
bool same_field_name(std::string_view a, std::string_view b);

// Hears the final answer's head before any of its body; returning false stops the transfer.
using HeadSink = std::function<bool(const Head& head)>;

// The final answer of a streamed request: its status, and whether the body arrived in full.
struct Streamed {
  long status = 0;
  std::expected<void, std::string> body;
};

// GET `url`, handing the body to `on_chunk` piece by piece instead of keeping it. `on_head`, when
// given, hears the final head first. Redirects may lead to any origin.
std::expected<Streamed, std::string> get_stream(const std::string& url,
                                                const std::vector<std::string>& headers,
                                                const HeadSink& on_head, const ChunkSink& on_chunk,
                                                const Limits& limits = {});

// While it lives, the requests that this thread makes keep their connections open and reuse them,
// instead of connecting anew for each; the connections close when it goes. For a run of requests
// to one site, such as the listing and downloads of one update. An object made while another
// lives on the thread adds nothing: the requests keep using the outer one's connections.
class KeepConnections {
 public:
  KeepConnections();
  ~KeepConnections();
  KeepConnections(const KeepConnections&) = delete;
  KeepConnections& operator=(const KeepConnections&) = delete;

 private:
  struct Pool;
  struct PoolDelete {
    void operator()(Pool* pool) const;
  };
  std::unique_ptr<Pool, PoolDelete> pool_;
};

// Where every request of the process goes through: straight to the site; the system's proxy
// settings (on Linux the environment's https_proxy, http_proxy and no_proxy, as curl reads them;
// on Windows WinHTTP's automatic proxy); or the proxy at `url`, for every request whatever
// no_proxy says.
struct Proxy {
  enum class Kind { none, system, url };
  Kind kind = Kind::system;
  std::string url;  // for Kind::url: "http://", "https://" or "socks5h://", with its credentials
  bool operator==(const Proxy&) const = default;
};

// From now on, for every request that starts: the player's choice, which a change applies to at
// once.
void use_proxy(Proxy proxy);
Proxy proxy_in_use();

// Whether `url` is an https URL (the scheme in any letter case).
bool is_https(std::string_view url);

// The client's description of an answer whose status says the request failed (400 to 599), or
// none for any other status.
std::optional<std::string> status_failure(long status);

}  // namespace velmora::http
