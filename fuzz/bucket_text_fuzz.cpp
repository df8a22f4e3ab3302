// The bucket's listing page and the text tools that read it and form its URLs, on any bytes.
#include "bucket.hpp"
#include "check.hpp"
#include "text.hpp"

#include <optional>
#include <string>

using namespace velmora;

namespace {

bool is_plain(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '/';
}

std::optional<int> hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return std::nullopt;
}

// Strict: every '%' must start a full escape, or the text was not percent_encode's.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    bytes.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return bytes;
}

// UTF-8 as Unicode defines it, checked by decoding each code point: no overlong form, no
// surrogate, nothing past U+10FFFF, no missing or stray continuation byte.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length;
    char32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < static_cast<std::size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size()))
    ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  // One object at most per block, and a block starts at each "<Contents>".
  FUZZ_CHECK(parse_listing(text).size() <= count_of(text, "<Contents>"));

  FUZZ_CHECK(decode_entities(text).size() <= text.size());

  const std::string encoded = percent_encode(text);
  for (const char ch : encoded) FUZZ_CHECK(is_plain(ch) || ch == '%');
  FUZZ_CHECK(percent_decode(encoded) == std::string(text));

  const std::string utf8 = replace_invalid_utf8(text);
  FUZZ_CHECK(valid_utf8(utf8));
  if (valid_utf8(text)) FUZZ_CHECK(utf8 == text);
  return 0;
}
