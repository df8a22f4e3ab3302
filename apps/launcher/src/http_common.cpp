// The HTTP client's part that does not depend on the system: whole answers, streamed bodies, and
// the wording of a failed status.
#include "http_transfer.hpp"

namespace velmora::http {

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
  return transfer::perform(Request{.method = Method::get,
                                   .url = url,
                                   .headers = headers,
                                   .body = {},
                                   .redirects = Redirects::any_origin},
                           on_head, on_chunk, limits, transfer::kStreamPiece);
}

// curl's own wording for CURLOPT_FAILONERROR, which the launcher decides for itself instead so
// that it still sees the answer; the Windows side reads alike.
std::string status_error(long status) {
  return "The requested URL returned error: " + std::to_string(status);
}

}  // namespace velmora::http
