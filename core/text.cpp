#include "text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace velmora {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 forms of the characters with Unicode's White_Space property.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Gives the size in bytes of the one space at the start; 0 means none and ends the loop in
// trim_space. No form in the table begins or ends with another, so their order does not matter.
std::size_t leading_space(std::string_view text) {
  for (const std::string_view space : kSpaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (const std::string_view space : kSpaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

// The bytes that may follow a lead byte, as Unicode's table of well-formed sequences gives them.
struct Sequence {
  int continuations = 0;
  // These bounds hold for the first continuation byte only; later ones may be anything from 0x80
  // to 0xBF.
  unsigned char first_low = 0x80;
  unsigned char first_high = 0xBF;
};

// 0xE0 and 0xF0 raise the lower bound to shut out overlong forms; 0xED lowers the upper one to
// shut out surrogates, and 0xF4 to stop at U+10FFFF. 0xED must be tested before the range that
// contains it. Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards start nothing.
std::optional<Sequence> sequence_after(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return Sequence{1};
  if (lead == 0xE0) return Sequence{2, 0xA0, 0xBF};
  if (lead == 0xED) return Sequence{2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return Sequence{2};
  if (lead == 0xF0) return Sequence{3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return Sequence{3};
  if (lead == 0xF4) return Sequence{3, 0x80, 0x8F};
  return std::nullopt;
}

// Goes on after each match in the old text, so what was put in is not searched again. `from` must
// not be empty: it would match at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string::npos;
       start = found + from.size())
    result.append(text, start, found - start).append(to);
  result.append(text, start);
  text = std::move(result);
}

bool is_ascii_alnum(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9');
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it does.
std::string_view trim_space(std::string_view text) {
  while (const std::size_t size = leading_space(text)) text.remove_prefix(size);
  while (const std::size_t size = trailing_space(text)) text.remove_suffix(size);
  return text;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(bytes[i++]);
      continue;
    }
    const auto sequence = sequence_after(lead);
    // Starts past the lead byte, so even a stray byte moves the loop on.
    std::size_t end = i + 1;
    if (sequence) {
      unsigned char low = sequence->first_low;
      unsigned char high = sequence->first_high;
      for (int read = 0; read < sequence->continuations && end < bytes.size(); ++read, ++end) {
        const auto byte = static_cast<unsigned char>(bytes[end]);
        // The byte that does not fit is left for the next round: E2 82 41 gives one U+FFFD and
        // then "A".
        if (byte < low || byte > high) break;
        low = 0x80;
        high = 0xBF;
      }
    }
    // A whole sequence stays; its longest well-formed start, or a stray byte, becomes one U+FFFD.
    if (sequence && end - i == static_cast<std::size_t>(sequence->continuations) + 1)
      text.append(bytes.substr(i, end - i));
    else
      text.append(kReplacement);
    i = end;
  }
  return text;
}

std::string decode_entities(std::string_view text) {
  std::string decoded(text);
  replace_all(decoded, "&quot;", "\"");
  replace_all(decoded, "&apos;", "'");
  replace_all(decoded, "&lt;", "<");
  replace_all(decoded, "&gt;", ">");
  // Must come last: "&amp;lt;" then gives "&lt;", where decoding it first would give "<".
  replace_all(decoded, "&amp;", "&");
  return decoded;
}

// "/" stays, so a path keeps its parts. "%" is encoded as "%25", so text that is already encoded
// would be encoded twice.
std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain =
        is_ascii_alnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '/';
    if (plain) {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0xf]);
    }
  }
  return encoded;
}

namespace {

// The six bits that a base64 character stands for; none for any other character.
std::optional<unsigned> base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return static_cast<unsigned>(ch - 'A');
  if (ch >= 'a' && ch <= 'z') return static_cast<unsigned>(ch - 'a' + 26);
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0' + 52);
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int held = 0;  // bits in `bits` not yet made a byte
  for (const char ch : text.substr(0, text.size() - padding)) {
    const auto value = base64_value(ch);
    if (!value) return std::nullopt;
    bits = (bits << 6 | *value) & 0xffffu;
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xffu));
    }
  }
  // The bits left over by a padded group must be zero, or another text spells the same bytes.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j)
      group = group << 8 | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j)
      text.push_back(j <= count ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=');
  }
  return text;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

std::string site_name(std::string_view url) {
  if (const auto scheme = url.rfind("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  std::string name;
  for (const char ch : url) {
    const auto byte = static_cast<unsigned char>(ch);
    // The later bytes of a character whose first byte already became "_".
    if ((byte & 0xC0) == 0x80) continue;
    name.push_back(is_ascii_alnum(byte) ? ch : '_');
  }
  return name;
}

std::optional<UrlAuthority> url_authority(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return UrlAuthority{.start = start, .user_info = std::nullopt, .host_port = authority};
  return UrlAuthority{
      .start = start, .user_info = authority.substr(0, at), .host_port = authority.substr(at + 1)};
}

std::optional<std::uint64_t> read_digits(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  // A megabyte is a million bytes here: 2500000 gives "2.5 MB". Even the largest count needs under
  // 20 characters, so the buffer holds it.
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace velmora
