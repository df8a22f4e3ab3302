// Listing the public bucket that holds a site's game client (the ListObjectsV2 request), and the
// small text tools that read its XML answer and form its URLs.
//
// The answer is scanned for a handful of fixed tags rather than parsed as XML: what the scan does
// not find does not exist for the launcher.
#pragma once

#include "error.hpp"
#include "http.hpp"
#include "web.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The game client's program file, expected at the key `game` + this name.
inline constexpr std::string_view kClientExe = "velmora-client.exe";

// What an update answers when the site publishes no client's program.
inline constexpr std::string_view kNotPublished = "The game is not published on this site yet.";

struct BucketObject {
  std::string key;   // entities decoded
  std::string etag;  // entities decoded, quotation marks at both ends removed
  std::uint64_t size = 0;
  bool operator==(const BucketObject&) const = default;
};

// A listing spread over more pages than this is refused rather than half used.
inline constexpr int kMaxListingPages = 1000;

// Every object under `source.game`, paging through continuation tokens, in listing order. Fails
// when a page fails (each is bounded in size and time), when the listing cannot be followed to
// its end (a truncated page without a token, a token given twice, more pages or more memory than
// any real game takes), or with "The game is not published on this site yet." when no key is
// exactly `game` + "velmora-client.exe". A page that cannot be had is unreachable, or refused for
// a failed status; a listing that cannot be used is a bad publication.
Outcome<std::vector<BucketObject>> list_bucket(const ClientSource& source,
                                               const http::Limits& limits = {});
// The same objects, whether or not the client's program is among them.
Outcome<std::vector<BucketObject>> list_objects(const ClientSource& source,
                                                const http::Limits& limits = {});

// A GET of what anyone may read from the bucket (a listing page, an object), which carries
// nothing secret: its redirects may lead to another host, never to http. Unreachable when no
// answer came.
Outcome<http::Response> get_public(const std::string& url, const http::Limits& limits);

// The objects of one listing page; blocks lacking a key, an ETag or a readable size are dropped.
std::vector<BucketObject> parse_listing(std::string_view text);

// An ETag as a listing gives it: without the quotation marks at either end.
std::string unquoted_etag(std::string_view etag);

// The text between the first `open` and the first `close` after it, or none.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view open,
                                         std::string_view close);

}  // namespace velmora
