// The HTTP client's part that does not depend on the system: whole answers, streamed bodies
// handed on in larger pieces, and the wording of a failed status.
#include "http_transfer.hpp"

namespace velmora::http {

namespace {

using transfer::heard;

// Gathers the body's pieces as they come and hands them on in larger ones.
class Gather {
 public:
  explicit Gather(const ChunkSink& sink) : sink_(sink) {}

  bool add(std::string_view chunk) {
    pending_.append(chunk);
    if (pending_.size() < transfer::kStreamPiece &&
        Clock::now() - last_ < transfer::kStreamInterval)
      return true;
    return flush();
  }

  // Hands on what is left; false when the sink stopped the transfer, now or before.
  bool flush() {
    if (declined_) return false;
    last_ = Clock::now();
    if (!pending_.empty()) declined_ = !heard(sink_, std::string_view(pending_));
    pending_.clear();
    return !declined_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const ChunkSink& sink_;
  std::string pending_;
  Clock::time_point last_ = Clock::now();
  bool declined_ = false;
};

}  // namespace

std::expected<Response, std::string> send(const Request& request, const Limits& limits) {
  std::string body;
  bool too_long = false;
  const ChunkSink keep = [&](std::string_view chunk) {
    too_long = limits.max_body != 0 && chunk.size() > limits.max_body - body.size();
    if (!too_long) body.append(chunk);
    return !too_long;
  };
  auto streamed = transfer::perform(request, {}, keep, limits, transfer::kWholePiece);
  if (!streamed) return std::unexpected(streamed.error());
  Response response{.status = streamed->status, .body = std::move(body)};
  if (too_long)
    response.body =
        std::unexpected("the answer is longer than " + std::to_string(limits.max_body) + " bytes");
  else if (!streamed->body)
    response.body = std::unexpected(streamed->body.error());
  return response;
}

std::expected<Streamed, std::string> get_stream(const std::string& url,
                                                const std::vector<std::string>& headers,
                                                const HeadSink& on_head, const ChunkSink& on_chunk,
                                                const Limits& limits) {
  Gather gather(on_chunk);
  const ChunkSink gathered = [&gather](std::string_view chunk) { return gather.add(chunk); };
  auto streamed = transfer::perform(Request{.method = Method::get,
                                            .url = url,
                                            .headers = headers,
                                            .body = {},
                                            .redirects = Redirects::any_origin},
                                    on_head, gathered, limits, transfer::kStreamPiece);
  // What came in before the end, or before the body broke off, still reaches the sink.
  if (streamed && !gather.flush() && streamed->body)
    streamed->body = std::unexpected("Failure writing output to destination");
  return streamed;
}

// curl's own wording for CURLOPT_FAILONERROR, which the launcher decides for itself instead so
// that it still sees the answer; the Windows side reads alike.
std::string status_error(long status) {
  return "The requested URL returned error: " + std::to_string(status);
}

}  // namespace velmora::http
