// The Windows side of http.hpp, over WinHTTP. WinHTTP's own redirect following is switched off
// (WINHTTP_DISABLE_REDIRECTS) and redirects are followed here, at most 10, so that each one is
// checked against the same-origin and no-downgrade rules before any request goes out to it.
#include "http_system.hpp"
#include "text.hpp"

#include "windows/wide.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::http {

namespace {

constexpr int kMaxRedirects = 10;

using system::heard;
using win::utf8;
using win::wide;

// Windows' own wording of the WinHTTP errors a request commonly meets, for systems whose
// winhttp.dll carries no message table (Wine's).
std::string known_text(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    default:
      return "WinHTTP error " + std::to_string(error);
  }
}

// The client's one-line description of an error: WinHTTP's codes are described by winhttp.dll's
// own message table, the others by the system's.
std::string describe(DWORD error) {
  wchar_t* text = nullptr;
  DWORD length = 0;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST)
    length = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(L"winhttp.dll"),
                            error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0)
    length = FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error, 0,
                            reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length ? utf8(std::wstring_view(text, length)) : known_text(error);
  if (text) LocalFree(text);
  for (char& ch : message)
    if (ch == '\r' || ch == '\n') ch = ' ';
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

std::string last_error() { return describe(GetLastError()); }

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

struct Url {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as given
  std::string scheme() const { return secure ? "https" : "http"; }
  std::string origin() const { return scheme() + "://" + utf8(host) + ":" + std::to_string(port); }
  bool same_origin(const Url& other) const {
    return secure == other.secure && port == other.port &&
           CompareStringOrdinal(host.c_str(), -1, other.host.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
};

// Only absolute http and https URLs are sent; a NUL would cut the text short.
std::expected<Url, std::string> parse_url(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    return std::unexpected(describe(ERROR_WINHTTP_INVALID_URL));
  const std::wstring url = wide(text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::unexpected(last_error());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(describe(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  if (parts.dwHostNameLength == 0) return std::unexpected(describe(ERROR_WINHTTP_INVALID_URL));
  Url parsed;
  parsed.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  parsed.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  parsed.port = parts.nPort;
  parsed.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  parsed.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (parsed.path.empty() || parsed.path[0] != L'/') parsed.path.insert(0, L"/");
  return parsed;
}

// A Location resolved against the URL it came from.
std::string resolve(const std::string& location, const Url& base) {
  const auto scheme_end = location.find("://");
  if (scheme_end != std::string::npos &&
      location.find_first_of("/?#") > scheme_end)  // "scheme://…": absolute
    return location;
  if (location.starts_with("//")) return base.scheme() + ":" + location;
  const std::string root =
      base.scheme() + "://" + utf8(base.host) + ":" + std::to_string(base.port);
  if (location.starts_with("/")) return root + location;
  std::string path = utf8(base.path);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return root + path + location;
  return root + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> header_text(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The final answer's head: its status and its fields, one to a line after the status line.
Head head_of(HINTERNET request, DWORD status) {
  Head head{.status = static_cast<long>(status), .fields = {}};
  const std::string raw = utf8(header_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
  std::string_view rest = raw;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the status line
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    head.add_line(rest.substr(0, end + 1));
    rest.remove_prefix(end + 1);
  }
  return head;
}

using Clock = std::chrono::steady_clock;

int milliseconds(std::chrono::milliseconds value) {
  return static_cast<int>(std::clamp<long long>(value.count(), 1, 0x7fffffff));
}

// The end of a request without a total limit.
constexpr Clock::time_point kNoEnd = Clock::time_point::max();

// Each wait is bounded by the stall limit and by what is left of the total one.
bool set_timeouts(HINTERNET handle, const Limits& limits, Clock::time_point end) {
  std::chrono::milliseconds stall = limits.stall;
  std::chrono::milliseconds connect = limits.connect;
  if (end != kNoEnd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    stall = std::min(stall, left);
    connect = std::min(connect, left);
  }
  return WinHttpSetTimeouts(handle, milliseconds(connect), milliseconds(connect),
                            milliseconds(stall), milliseconds(stall));
}

// Closes a request's handle from the thread that asks for the stop, so that a request blocked in
// WinHttpReceiveResponse or WinHttpReadData fails at once; the owner then lets go of the handle
// instead of closing it a second time.
class CloseOnStop {
 public:
  CloseOnStop(Internet& request, const std::stop_token& stop)
      : request_(request), callback_(stop, [this] { close(); }) {}
  ~CloseOnStop() {
    const std::lock_guard guard(mutex_);
    if (closed_) (void)request_.release();
  }
  CloseOnStop(const CloseOnStop&) = delete;
  CloseOnStop& operator=(const CloseOnStop&) = delete;

 private:
  void close() {
    const std::lock_guard guard(mutex_);
    if (closed_ || !request_) return;
    WinHttpCloseHandle(request_.get());
    closed_ = true;
  }

  Internet& request_;
  std::mutex mutex_;
  bool closed_ = false;
  std::stop_callback<std::function<void()>> callback_;
};

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

// A proxy of the player's own as WinHTTP takes it: the server, and who to sign in as.
struct NamedProxy {
  std::wstring server;  // "host:port"
  std::wstring user;
  std::wstring password;
};

// WinHTTP speaks to an http:// proxy only: neither TLS to the proxy nor SOCKS.
std::expected<NamedProxy, std::string> named_proxy(const Proxy& proxy) {
  constexpr std::string_view kScheme = "http://";
  if (proxy.kind != Proxy::Kind::url) return NamedProxy{};
  const auto authority = url_authority(proxy.url);
  if (!authority || !std::string_view(proxy.url).starts_with(kScheme))
    return std::unexpected("this system's HTTP client speaks to an http:// proxy only");
  // The server as host:port alone: every WinHTTP reads that form.
  NamedProxy named{.server = wide(std::string(authority->host_port)), .user = {}, .password = {}};
  if (const auto credentials = authority->user_info) {
    const std::size_t colon = credentials->find(':');
    named.user = wide(std::string(credentials->substr(0, colon)));
    if (colon != credentials->npos)
      named.password = wide(std::string(credentials->substr(colon + 1)));
  }
  return named;
}

// WinHTTP keeps a session's connections open between its requests. The system's proxy is WinHTTP's
// automatic one where the system has it, else the one set for WinHTTP.
Internet open_session(const Proxy& proxy, const NamedProxy& named) {
  constexpr const wchar_t* kAgent = L"velmora-launcher";
  switch (proxy.kind) {
    case Proxy::Kind::none:
      return Internet(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    case Proxy::Kind::url:
      return Internet(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, named.server.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    case Proxy::Kind::system:
      break;
  }
  if (Internet automatic(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      automatic)
    return automatic;
  return Internet(WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
}

// Who to sign in to the proxy as, on each request through it.
bool sign_in_to_proxy(HINTERNET request, NamedProxy& named) {
  if (named.user.empty()) return true;
  return WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, named.user.data(),
                          static_cast<DWORD>(named.user.size())) &&
         WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, named.password.data(),
                          static_cast<DWORD>(named.password.size()));
}

// The session whose connections this thread's requests reuse, while a KeepConnections lives.
thread_local HINTERNET kept_session = nullptr;

}  // namespace

struct KeepConnections::Pool {
  Internet session;
};

KeepConnections::KeepConnections() {
  if (kept_session != nullptr) return;
  const Proxy proxy = proxy_in_use();
  const auto named = named_proxy(proxy);
  if (!named) return;  // each request then fails with the reason
  Internet session = open_session(proxy, *named);
  if (!session) return;  // every request opens its own session, which is slower but no different
  pool_.reset(new Pool{.session = std::move(session)});
  kept_session = pool_->session.get();
}

KeepConnections::~KeepConnections() {
  if (pool_) kept_session = nullptr;
}

void KeepConnections::PoolDelete::operator()(Pool* pool) const { delete pool; }

std::expected<Streamed, std::string> system::perform(const Request& original,
                                                     const HeadSink& head_sink,
                                                     const ChunkSink& sink, const Limits& limits,
                                                     std::size_t piece_bytes) {
  const auto buffer_bytes = static_cast<DWORD>(piece_bytes);
  std::wstring headers;
  for (const std::string& header : original.headers) {
    // A line break would start a header of its own making.
    if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("a request header holds a line break");
    headers += wide(header) + L"\r\n";
  }
  auto url = parse_url(original.url);
  if (!url) return std::unexpected(url.error());

  const Clock::time_point end = limits.total.count() > 0 ? Clock::now() + limits.total : kNoEnd;
  const auto timed_out = [&] { return Clock::now() >= end; };
  const std::string kTimedOut = describe(ERROR_WINHTTP_TIMEOUT);

  const Proxy proxy = proxy_in_use();
  auto named = named_proxy(proxy);
  if (!named) return std::unexpected(named.error());
  Internet own_session;
  HINTERNET session = kept_session;
  if (!session) {
    own_session = open_session(proxy, *named);
    session = own_session.get();
  }
  if (!session) return std::unexpected(last_error());

  bool post = original.method == Method::post;
  const std::string kCancelled = describe(ERROR_WINHTTP_OPERATION_CANCELLED);
  for (int hop = 0;; ++hop) {
    if (limits.stop.stop_requested()) return std::unexpected(kCancelled);
    if (timed_out()) return std::unexpected(kTimedOut);
    if (!set_timeouts(session, limits, end)) return std::unexpected(last_error());
    Internet connection(WinHttpConnect(session, url->host.c_str(), url->port, 0));
    if (!connection) return std::unexpected(last_error());
    Internet request(WinHttpOpenRequest(
        connection.get(), post ? L"POST" : L"GET", url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return std::unexpected(last_error());
    // WinHTTP's waits for the site are calls that block; a stop closes the request under them,
    // which ends them at once.
    CloseOnStop closer(request, limits.stop);
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable,
                          sizeof(disable)) ||
        !sign_in_to_proxy(request.get(), *named))
      return std::unexpected(last_error());
    if (!set_timeouts(request.get(), limits, end)) return std::unexpected(last_error());
    if (!headers.empty() && !WinHttpAddRequestHeaders(
                                request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return std::unexpected(last_error());
    void* body = post ? const_cast<char*>(original.body.data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD body_size = post ? static_cast<DWORD>(original.body.size()) : 0;
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size,
                            body_size, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
      if (timed_out()) return std::unexpected(kTimedOut);
      return std::unexpected(last_error());
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return std::unexpected(last_error());

    // A redirect is followed when its head names a Location, as curl does.
    if (status / 100 == 3) {
      auto location = header_text(request.get(), WINHTTP_QUERY_LOCATION);
      std::string target = location ? utf8(*location) : std::string();
      target.erase(0, target.find_first_not_of(" \t"));
      target.erase(target.find_last_not_of(" \t") + 1);
      if (!target.empty()) {
        if (hop == kMaxRedirects)
          return std::unexpected("Maximum (" + std::to_string(kMaxRedirects) +
                                 ") redirects followed");
        auto next = parse_url(resolve(target, *url));
        if (!next) return std::unexpected(next.error());
        if (url->secure && !next->secure)
          return std::unexpected("a redirect from https to http was refused");
        if (original.redirects == Redirects::same_origin && !url->same_origin(*next))
          return std::unexpected("a redirect to another site (" + next->origin() + ") was refused");
        // As browsers and curl do, 301 to 303 turn a POST into a GET; 307 and 308 keep it.
        if (status == 301 || status == 302 || status == 303) post = false;
        url = std::move(next);
        continue;
      }
    }

    Streamed streamed{.status = static_cast<long>(status), .body = {}};
    if (head_sink && !heard(head_sink, head_of(request.get(), status))) {
      streamed.body = std::unexpected(describe(ERROR_WINHTTP_OPERATION_CANCELLED));
      return streamed;
    }
    std::string buffer(buffer_bytes, '\0');
    while (true) {
      if (limits.stop.stop_requested()) {
        streamed.body = std::unexpected(describe(ERROR_WINHTTP_OPERATION_CANCELLED));
        return streamed;
      }
      if (timed_out()) {
        streamed.body = std::unexpected(kTimedOut);
        return streamed;
      }
      set_timeouts(request.get(), limits, end);
      DWORD got = 0;
      // WinHttpReadData waits for data and gives 0 bytes only at the end of the body.
      if (!WinHttpReadData(request.get(), buffer.data(), buffer_bytes, &got)) {
        streamed.body = std::unexpected(timed_out() ? kTimedOut : last_error());
        return streamed;
      }
      if (got == 0) return streamed;
      if (!heard(sink, std::string_view(buffer.data(), got))) {
        streamed.body = std::unexpected("Failure writing output to destination");
        return streamed;
      }
    }
  }
}

}  // namespace velmora::http
