// Small text tools shared by the modules that read what sites send and form what they are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// `text` without white space, as Unicode defines it, at either end.
std::string_view trim_space(std::string_view text);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// The five predefined XML entities replaced, "&amp;" last, so text escaped twice is decoded once.
std::string decode_entities(std::string_view text);

// Letters, digits, "-", ".", "_" and "/" stay; every other byte becomes "%XX".
std::string percent_encode(std::string_view text);

// The bytes as lower-case hexadecimal, two digits per byte, first byte first.
std::string lower_hex(std::span<const unsigned char> bytes);

// The bytes that standard base64 (RFC 4648, padded to whole groups of four) spells; none when
// `text` is not such a spelling.
std::optional<std::string> decode_base64(std::string_view text);
// The standard base64 spelling of `bytes`, padded.
std::string encode_base64(std::string_view bytes);

// The name a site's files go under: `url` after its last "://" with every character but an ASCII
// letter or digit made "_".
std::string site_name(std::string_view url);

// The authority of "scheme://user:password@host:port/path": where it starts in the URL, what comes
// before its last "@" (who signs in), and the host and port after it.
struct UrlAuthority {
  std::size_t start = 0;
  std::optional<std::string_view> user_info;
  std::string_view host_port;
};
// None when `url` has no "://".
std::optional<UrlAuthority> url_authority(std::string_view url);

// The number that `text` spells in decimal digits alone, up to 2^64-1; none for anything else.
std::optional<std::uint64_t> read_digits(std::string_view text);

// A byte count in decimal megabytes with one decimal, as the page writes them: "1234.5 MB".
std::string megabytes(std::uint64_t bytes);

}  // namespace velmora
