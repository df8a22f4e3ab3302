#include "http_system.hpp"

#include <curl/curl.h>

#include <charconv>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::http {

namespace {

using system::heard;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Share = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;

constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

// curl_global_init is not thread-safe, and requests start on many task threads.
CURLcode start_curl() {
  static std::once_flag once;
  static CURLcode started = CURLE_OK;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return started;
}

// The connections that this thread's requests keep open and reuse, while a KeepConnections lives.
thread_local CURLSH* kept_connections = nullptr;

// The client's own one-line description: its error buffer, else the text of the code.
std::string describe(CURLcode code, const char* buffer) {
  std::string text = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// curl would guess "http://" for a URL without a scheme; the launcher sends only absolute URLs.
// A NUL would cut the text short, so it is refused as malformed.
std::expected<void, std::string> check_absolute(const std::string& url) {
  Url parsed(curl_url());
  if (!parsed) return std::unexpected(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (url.find('\0') != std::string::npos)
    return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK)
    return std::unexpected(curl_url_strerror(code));
  return {};
}

long status_of(std::string_view status_line) {
  long status = 0;
  if (const auto space = status_line.find(' '); space != std::string_view::npos)
    std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(),
                    status);
  return status;
}

// Watches the heads go by, to tell the final answer's head from those of interim (1xx) answers
// and of redirects that are followed: only once the final head is in is a later failure about
// the body rather than about reaching the site.
struct CurlCall {
  const HeadSink& head_sink;
  const ChunkSink& sink;
  CURL* easy = nullptr;
  Redirects redirects = Redirects::same_origin;
  Head head;              // being read
  bool moves_on = false;  // that head sends the client elsewhere
  std::optional<long> final_status;
  std::optional<std::string> refused_redirect;  // why a redirect was not followed
  const Limits& limits;
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The origin of `url`, resolved against `base` when given and `url` is relative; none when it
// does not parse.
std::optional<Origin> origin_of(const char* url, const char* base = nullptr) {
  Url parsed(curl_url());
  if (!parsed || (base && curl_url_set(parsed.get(), CURLUPART_URL, base, 0) != CURLUE_OK) ||
      curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
    return std::nullopt;
  Origin origin;
  const std::pair<CURLUPart, std::string*> parts[] = {{CURLUPART_SCHEME, &origin.scheme},
                                                      {CURLUPART_HOST, &origin.host},
                                                      {CURLUPART_PORT, &origin.port}};
  for (const auto& [part, out] : parts) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
      return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return origin;
}

// Why a redirect to `location` may not be followed, or nothing when it may.
std::optional<std::string> redirect_refusal(const CurlCall& call, const std::string& location) {
  char* current = nullptr;
  if (curl_easy_getinfo(call.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
    return std::nullopt;
  const auto from = origin_of(current);
  const auto to = origin_of(location.c_str(), current);
  if (!from || !to) return std::nullopt;  // curl itself refuses what does not parse
  if (from->scheme == "https" && to->scheme == "http")
    return "a redirect from https to http was refused";
  if (call.redirects == Redirects::same_origin && from != to)
    return "a redirect to another site (" + to->scheme + "://" + to->host + ":" + to->port +
           ") was refused";
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<CurlCall*>(user);
  const std::string_view line(data, size * count);
  Head& head = call.head;
  if (line.starts_with("HTTP/")) {
    head = Head{.status = status_of(line), .fields = {}};
    call.moves_on = false;
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    if (head.status >= 200 && !call.moves_on) {
      call.final_status = head.status;
      if (call.head_sink && !heard(call.head_sink, head)) return 0;
    }
    return size * count;
  }
  const std::size_t fields = head.fields.size();
  head.add_line(line);
  if (head.fields.size() == fields) return size * count;
  // curl follows a redirect when its head has a Location header with a value.
  const auto& [name, value] = head.fields.back();
  if (same_field_name(name, "location") && !value.empty()) {
    call.moves_on = head.status / 100 == 3;
    if (call.moves_on) {
      call.refused_redirect = redirect_refusal(call, value);
      if (call.refused_redirect) return 0;
    }
  }
  return size * count;
}

// Curl asks after every piece, and about once a second while it waits, whether to go on.
int on_progress(void* user, curl_off_t /*unused*/, curl_off_t /*unused*/, curl_off_t /*unused*/,
                curl_off_t /*unused*/) {
  return static_cast<CurlCall*>(user)->limits.stop.stop_requested() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<CurlCall*>(user);
  return heard(call.sink, std::string_view(data, size * count)) ? size * count : 0;
}

std::expected<HeaderList, std::string> header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const std::string& header : headers) {
    // A line break would start a header of its own making.
    if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("a request header holds a line break");
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (!longer) return std::unexpected(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    list.release();  // NOLINT(bugprone-unused-return-value): `longer` is that list, grown
    list.reset(longer);
  }
  return list;
}

// The first of `codes` that is not CURLE_OK: options are set all together, and the first that
// failed is what the request reports.
CURLcode first_failure(std::initializer_list<CURLcode> codes) {
  for (const CURLcode code : codes)
    if (code != CURLE_OK) return code;
  return CURLE_OK;
}

CURLcode set_method(CURL* easy, const Request& request) {
  if (request.method == Method::get) return curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  return first_failure({
      curl_easy_setopt(easy, CURLOPT_POST, 1L),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size())),
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()),
  });
}

CURLcode watch_for_stop(CURL* easy, CurlCall& call) {
  return first_failure({
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress),
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &call),
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L),
  });
}

CURLcode set_options(CURL* easy, const Request& request, curl_slist* headers, char* error_buffer,
                     CurlCall& call, const Limits& limits) {
  return first_failure({
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols),
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects),
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      // Tasks run on many threads; signals would reach the wrong one.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count())),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count())),
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count())),
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call),
      set_method(easy, request),
  });
}

// curl takes the system's proxy from the environment by itself; none is an empty proxy, and a
// proxy of the player's own takes every request, whatever no_proxy says.
CURLcode set_proxy(CURL* easy, const Proxy& proxy) {
  switch (proxy.kind) {
    case Proxy::Kind::system:
      return CURLE_OK;
    case Proxy::Kind::none:
      return curl_easy_setopt(easy, CURLOPT_PROXY, "");
    case Proxy::Kind::url:
      return first_failure({curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str()),
                            curl_easy_setopt(easy, CURLOPT_NOPROXY, "")});
  }
  return CURLE_OK;
}

}  // namespace

struct KeepConnections::Pool {
  Share share;
};

KeepConnections::KeepConnections() {
  if (kept_connections != nullptr || start_curl() != CURLE_OK) return;
  Share share(curl_share_init());
  if (!share ||
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
    return;  // every request connects anew, which is slower but no different
  pool_.reset(new Pool{.share = std::move(share)});
  kept_connections = pool_->share.get();
}

KeepConnections::~KeepConnections() {
  if (pool_) kept_connections = nullptr;
}

void KeepConnections::PoolDelete::operator()(Pool* pool) const { delete pool; }

std::expected<Streamed, std::string> system::perform(const Request& request,
                                                     const HeadSink& head_sink,
                                                     const ChunkSink& sink, const Limits& limits,
                                                     std::size_t piece_bytes) {
  if (const CURLcode started = start_curl(); started != CURLE_OK)
    return std::unexpected(curl_easy_strerror(started));
  if (auto absolute = check_absolute(request.url); !absolute)
    return std::unexpected(absolute.error());
  auto headers = header_list(request.headers);
  if (!headers) return std::unexpected(headers.error());
  const Easy owned(curl_easy_init());
  CURL* const easy = owned.get();
  if (!easy) return std::unexpected(curl_easy_strerror(CURLE_FAILED_INIT));

  char error_buffer[CURL_ERROR_SIZE] = "";
  CurlCall call{.head_sink = head_sink,
                .sink = sink,
                .easy = easy,
                .redirects = request.redirects,
                .head = {},
                .moves_on = false,
                .final_status = std::nullopt,
                .refused_redirect = std::nullopt,
                .limits = limits};
  CURLcode code = set_options(easy, request, headers->get(), error_buffer, call, limits);
  if (code == CURLE_OK)
    code = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(piece_bytes));
  if (code == CURLE_OK && !limits.ca_file.empty())
    code = curl_easy_setopt(easy, CURLOPT_CAINFO, limits.ca_file.c_str());
  const Proxy proxy = proxy_in_use();
  if (code == CURLE_OK) code = set_proxy(easy, proxy);
  if (code == CURLE_OK && limits.stop.stop_possible()) code = watch_for_stop(easy, call);
  if (code == CURLE_OK && kept_connections)
    code = curl_easy_setopt(easy, CURLOPT_SHARE, kept_connections);
  if (code == CURLE_OK) code = curl_easy_perform(easy);
  if (call.refused_redirect) return std::unexpected(*call.refused_redirect);
  if (!call.final_status) return std::unexpected(describe(code, error_buffer));
  Streamed streamed{.status = *call.final_status, .body = {}};
  if (code != CURLE_OK) streamed.body = std::unexpected(describe(code, error_buffer));
  return streamed;
}

}  // namespace velmora::http
