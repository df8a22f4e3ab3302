// The accounts site's answers, read as sign in reads them: the first two bytes are the status
// (big-endian), the rest the body. A session is only ever taken with a token that can go back to
// the site in a header, and a failure is out of reach exactly when its words say so. The body is
// also read as the client source.
#include "check.hpp"
#include "web.hpp"

#include <algorithm>

using namespace velmora;

namespace {

constexpr std::string_view kWebUrl = "https://accounts.velmora.example";

bool sendable_token(const std::string& token) {
  return !token.empty() && token.size() <= 4096 &&
         std::ranges::all_of(token, [](char ch) { return ch >= 0x21 && ch <= 0x7E; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = (long{data[0]} << 8) | data[1];
  const http::Response response{status, std::string(fuzz::text_of(data + 2, size - 2))};

  // The same body as the client source: whatever it decodes to must encode and decode back.
  if (auto value = parse_json(*response.body)) {
    if (auto source = web::decode_client_source(*value)) {
      const Json again = {{"url", source->url}, {"game", source->game}};
      FUZZ_CHECK(web::decode_client_source(again) == source);
    }
  }

  auto answer = web::read_answer(kWebUrl, response);
  if (answer) {
    FUZZ_CHECK(status >= 200 && status <= 299);
    FUZZ_CHECK(sendable_token(answer->token));
    return 0;
  }
  const Failure& failure = answer.error();
  // Out of reach is the launcher's own verdict, always worded so; a refusal's words are the site's.
  FUZZ_CHECK(failure.kind != ErrorKind::unreachable || failure.error.starts_with("Cannot reach"));
  // The page gets the failure as JSON text; it must read back as such.
  FUZZ_CHECK(parse_json(compact(to_json(failure))).has_value());
  return 0;
}
