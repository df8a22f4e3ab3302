#include "bucket.hpp"

#include "text.hpp"

#include <algorithm>
#include <set>

namespace velmora {

namespace {

// A page of 1000 objects with keys of the longest kind S3 allows (1024 bytes) is under 2 MiB.
constexpr std::size_t kMaxListingPage = 16 << 20;
// The memory the objects of a whole listing may take: a game of 100,000 files with long keys
// takes a tenth of it. A site that pages on past it wants the memory, not to publish a game.
constexpr std::size_t kMaxListingBytes = 256 << 20;

// Reads an optional "+" and then digits only, up to 2^64-1.
std::optional<std::uint64_t> read_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return read_digits(text);
}

std::optional<BucketObject> read_block(std::string_view block) {
  const auto key = tag_text(block, "<Key>", "</Key>");
  if (!key) return std::nullopt;
  const auto etag = tag_text(block, "<ETag>", "</ETag>");
  if (!etag) return std::nullopt;
  const auto size_text = tag_text(block, "<Size>", "</Size>");
  if (!size_text) return std::nullopt;
  const auto size = read_size(*size_text);
  if (!size) return std::nullopt;
  return BucketObject{decode_entities(*key), unquoted_etag(decode_entities(*etag)), *size};
}

}  // namespace

std::string unquoted_etag(std::string_view etag) {
  const auto first = etag.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return std::string(etag.substr(first, etag.find_last_not_of('"') + 1 - first));
}

namespace {

struct Page {
  std::vector<BucketObject> objects;
  std::optional<std::string> next_token;  // set while the listing goes on
};

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// What a page says of being truncated, read leniently: "false" or "0" in any case and spacing
// says it is the last, anything else that it is not; none when it says nothing.
std::optional<bool> says_truncated(std::string_view text) {
  auto said = tag_text(text, "<IsTruncated>", "</IsTruncated>");
  if (!said) return std::nullopt;
  while (!said->empty() && is_space(said->front())) said->remove_prefix(1);
  while (!said->empty() && is_space(said->back())) said->remove_suffix(1);
  const bool is_false =
      said->size() == 5 && std::equal(said->begin(), said->end(), "false",
                                      [](char a, char b) { return (a | 0x20) == b; });
  return !(is_false || *said == "0");
}

// The page's continuation, or none when it is the last. A page is the last only when it says it
// is not truncated, or says nothing of it and names no token: a listing read only in part would
// lead the clean-up to delete what later pages name.
std::expected<std::optional<std::string>, std::string> continuation(std::string_view text,
                                                                    const std::string& url) {
  const auto truncated = says_truncated(text);
  const auto token = tag_text(text, "<NextContinuationToken>", "</NextContinuationToken>");
  if (truncated == false || (!truncated && !token)) return std::nullopt;
  if (!token || token->empty())
    return std::unexpected(url + ": the listing is cut short and names no continuation token.");
  return decode_entities(*token);
}

Outcome<Page> list_page(const std::string& url, http::Limits limits) {
  if (limits.max_body == 0) limits.max_body = kMaxListingPage;
  if (limits.total.count() == 0) limits.total = http::kAnswerTime;
  auto answer = get_public(url, limits);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto failed = http::status_failure(answer->status))
    return fail(ErrorKind::refused, url + ": " + *failed);
  if (!answer->body) return fail(ErrorKind::unreachable, answer->body.error());
  const std::string text = replace_invalid_utf8(*answer->body);
  auto next = continuation(text, url);
  if (!next) return fail(ErrorKind::bad_publication, next.error());
  return Page{parse_listing(text), std::move(*next)};
}

std::size_t bytes_of(const BucketObject& object) {
  return sizeof(object) + object.key.size() + object.etag.size();
}

bool lists_client(const std::vector<BucketObject>& objects, const std::string& game) {
  const std::string exe = game + std::string(kClientExe);
  for (const BucketObject& object : objects)
    if (object.key == exe) return true;
  return false;
}

}  // namespace

Outcome<std::vector<BucketObject>> list_bucket(const ClientSource& source,
                                               const http::Limits& limits) {
  auto objects = list_objects(source, limits);
  if (objects && !lists_client(*objects, source.game))
    return fail(ErrorKind::bad_publication, std::string(kNotPublished));
  return objects;
}

Outcome<std::vector<BucketObject>> list_objects(const ClientSource& source,
                                                const http::Limits& limits) {
  const std::string first_url = source.url + "?list-type=2&prefix=" + percent_encode(source.game);
  const Error too_large{ErrorKind::bad_publication, first_url + ": the listing takes more than " +
                                                        std::to_string(kMaxListingBytes >> 20) +
                                                        " MiB."};
  std::vector<BucketObject> objects;
  std::set<std::string> tokens;
  std::size_t bytes = 0;  // of the objects and tokens kept
  std::string url = first_url;
  for (int pages = 0; pages < kMaxListingPages; ++pages) {
    auto page = list_page(url, limits);
    if (!page) return std::unexpected(std::move(page.error()));
    for (BucketObject& object : page->objects) {
      bytes += bytes_of(object);
      if (bytes > kMaxListingBytes) return std::unexpected(too_large);
      objects.push_back(std::move(object));
    }
    const std::optional<std::string>& token = page->next_token;
    if (!token) return objects;
    bytes += token->size();
    if (bytes > kMaxListingBytes) return std::unexpected(too_large);
    // A token given twice would lead round the same pages for ever.
    if (!tokens.insert(*token).second)
      return fail(ErrorKind::bad_publication, url + ": the listing repeats a continuation token.");
    url = first_url + "&continuation-token=" + percent_encode(*token);
  }
  return fail(ErrorKind::bad_publication, first_url + ": the listing runs on past " +
                                              std::to_string(kMaxListingPages) + " pages.");
}

Outcome<http::Response> get_public(const std::string& url, const http::Limits& limits) {
  auto answer = http::send({.method = http::Method::get,
                            .url = url,
                            .headers = {},
                            .body = {},
                            .redirects = http::Redirects::any_origin},
                           limits);
  if (!answer) return fail(ErrorKind::unreachable, url + ": " + answer.error());
  return std::move(*answer);
}

std::vector<BucketObject> parse_listing(std::string_view text) {
  constexpr std::string_view kOpen = "<Contents>";
  std::vector<BucketObject> objects;
  std::size_t start = text.find(kOpen);
  while (start != std::string_view::npos) {
    start += kOpen.size();
    const std::size_t next = text.find(kOpen, start);
    const std::string_view block =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (auto object = read_block(block)) objects.push_back(std::move(*object));
    start = next;
  }
  return objects;
}

std::optional<std::string_view> tag_text(std::string_view text, std::string_view open,
                                         std::string_view close) {
  const std::size_t opened = text.find(open);
  if (opened == std::string_view::npos) return std::nullopt;
  const std::size_t from = opened + open.size();
  const std::size_t closed = text.find(close, from);
  if (closed == std::string_view::npos) return std::nullopt;
  return text.substr(from, closed - from);
}

}  // namespace velmora
