// Reading a bucket listing and forming its URLs: the tag scan, entities, sizes, UTF-8 repair and
// percent-encoding, then the listing request itself against the local bucket.
#include "bucket.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>

namespace velmora {
namespace {

// Puts the three texts into a block exactly as given, so a caller passes a key or ETag already
// escaped and can pass a size that is no number. Blocks that lack an element or misspell a tag are
// written out by hand in the cases.
std::string contents(std::string_view key, std::string_view etag, std::string_view size) {
  return "<Contents><Key>" + std::string(key) + "</Key><ETag>" + std::string(etag) +
         "</ETag><Size>" + std::string(size) + "</Size></Contents>";
}

// Stands in only as ETag text here: it is compared as a string, and nothing is hashed to get it.
constexpr std::string_view kDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseListing, ReadsEachBlockOrDropsIt) {
  // The ETag arrives with its quotes as entities while the expected object holds the bare digest,
  // so entities must be decoded before the quotes are stripped; the other way round, the quotes
  // would stay.
  const std::string quoted = "&quot;" + std::string(kDigest) + "&quot;";
  struct Case {
    const char* label;
    std::string block;
    // Empty when the block must be dropped whole, giving no object at all rather than one with
    // blank fields.
    std::optional<BucketObject> object;
  };
  // Quotes go from both ends however many there are, but one inside stays: ""x"y"" becomes x"y. A
  // size may have one leading plus and reaches 18446744073709551615, the largest 64-bit value; one
  // more drops the block instead of wrapping to 0.
  const Case cases[] = {
      {"escaped etag", contents("game/a", quoted, "5"),
       BucketObject{"game/a", std::string(kDigest), 5}},
      {"escaped key", contents("game/a&amp;b &lt;c&gt;", "e", "1"),
       BucketObject{"game/a&b <c>", "e", 1}},
      {"escaped twice", contents("&amp;lt;", "e", "1"), BucketObject{"&lt;", "e", 1}},
      {"numeric reference kept", contents("&#65;", "e", "1"), BucketObject{"&#65;", "e", 1}},
      {"quotes stripped", contents("k", "\"\"x\"y\"\"", "1"), BucketObject{"k", "x\"y", 1}},
      {"only quotes", contents("k", "\"\"", "1"), BucketObject{"k", "", 1}},
      {"plus size", contents("k", "e", "+12"), BucketObject{"k", "e", 12}},
      {"largest size", contents("k", "e", "18446744073709551615"),
       BucketObject{"k", "e", 18446744073709551615u}},
      {"untrimmed key", contents(" k ", "e", "0"), BucketObject{" k ", "e", 0}},
      {"size too large", contents("k", "e", "18446744073709551616"), std::nullopt},
      {"minus size", contents("k", "e", "-1"), std::nullopt},
      {"space before size", contents("k", "e", " 1"), std::nullopt},
      {"empty size", contents("k", "e", ""), std::nullopt},
      {"lone plus", contents("k", "e", "+"), std::nullopt},
      {"two plus", contents("k", "e", "++1"), std::nullopt},
      {"hex size", contents("k", "e", "0x10"), std::nullopt},
      {"no etag", "<Contents><Key>k</Key><Size>1</Size></Contents>", std::nullopt},
      {"no key", "<Contents><ETag>e</ETag><Size>1</Size></Contents>", std::nullopt},
      {"no size", "<Contents><Key>k</Key><ETag>e</ETag></Contents>", std::nullopt},
      {"tag in other case", "<Contents><key>k</key><ETag>e</ETag><Size>1</Size></Contents>",
       std::nullopt},
      {"tag with attribute", "<Contents><Key a=\"1\">k</Key><ETag>e</ETag><Size>1</Size>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto objects = parse_listing("<ListBucketResult>" + c.block + "</ListBucketResult>");
    if (c.object) {
      // Asserted, because objects[0] below would read past the end of an empty vector. A failure
      // here ends the whole test, so later cases don't run.
      ASSERT_EQ(objects.size(), 1u) << c.label;
      EXPECT_EQ(objects[0], *c.object) << c.label;
    } else {
      EXPECT_TRUE(objects.empty()) << c.label;
    }
  }
}

TEST(ParseListing, KeepsBlockOrderAndSkipsBadBlocksWithoutTrace) {
  // The stray Key before the first block must not be paired with that block's ETag. The middle
  // block has no ETag, and a search running past its end would borrow "2" from the next block and
  // list "no etag" as an object.
  const std::string text = "<?xml version=\"1.0\"?><ListBucketResult><Key>outside</Key>" +
                           contents("b", "1", "1") +
                           "<Contents><Key>no etag</Key><Size>1</Size></Contents>" +
                           contents("a", "2", "2") + "</ListBucketResult>";
  // "b" stays ahead of "a": the result follows the text and isn't sorted.
  const std::vector<BucketObject> expected = {{"b", "1", 1}, {"a", "2", 2}};
  EXPECT_EQ(parse_listing(text), expected);
  EXPECT_TRUE(parse_listing("<html><body>Welcome</body></html>").empty());
  // A block holding an element twice gives the first; a closing tag before its opening is no tag.
  EXPECT_EQ(parse_listing("<Contents></Key><Key>x</Key><Key>y</Key><ETag>e</ETag><Size>1</Size>"),
            (std::vector<BucketObject>{{"x", "e", 1}}));
}

TEST(TagText, FindsTheFirstPairInOrder) {
  EXPECT_EQ(tag_text("<a>1</a><a>2</a>", "<a>", "</a>"), "1");
  // The closing tag is searched for only after the opening one, so the leading </a> is passed
  // over.
  EXPECT_EQ(tag_text("</a><a>x</a>", "<a>", "</a>"), "x");
  // An empty element gives an empty text, which differs from the nullopt of a missing or unclosed
  // tag below.
  EXPECT_EQ(tag_text("<a></a>", "<a>", "</a>"), "");
  EXPECT_EQ(tag_text("<a>open", "<a>", "</a>"), std::nullopt);
  EXPECT_EQ(tag_text("none", "<a>", "</a>"), std::nullopt);
}

TEST(DecodeEntities, ReplacesTheFivePredefinedOnesOnce) {
  EXPECT_EQ(decode_entities("&quot;&apos;&lt;&gt;&amp;"), "\"'<>&");
  // Decoded text isn't scanned again. Replacing &amp; first and the others in later passes would
  // turn this into a bare quote.
  EXPECT_EQ(decode_entities("&amp;quot;"), "&quot;");
  EXPECT_EQ(decode_entities("&#34;&amp"), "&#34;&amp");
}

TEST(PercentEncode, KeepsOnlyTheUnreservedBytesAndTheSlash) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  // The tilde is escaped too, and hex digits are upper case. The last text gives its length
  // because it starts with a NUL byte, where a view made from the plain literal would end.
  const Case cases[] = {
      {"", ""},
      {"game/", "game/"},
      {"AZaz09-._/", "AZaz09-._/"},
      {"a b~c", "a%20b%7Ec"},
      {"+=&?#%", "%2B%3D%26%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(DecodeBase64, ReadsOnlyPaddedStandardBase64) {
  // "Zg==" carries 011001 100000: the first eight bits are "f" and the four left over are zero.
  // "Zh==" ends in 0001 instead, and is refused so that two texts can't stand for the same byte.
  // Empty input is valid and gives no bytes, not nullopt.
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},     // unpadded
      {"Zh==", std::nullopt},   // bits left over that are not zero
      {"Zm9v=", std::nullopt},  // not whole groups
      {"Z===", std::nullopt},   // three of padding
      {"Zm-v", std::nullopt},   // the URL-safe alphabet
      {"Zm9 v", std::nullopt},  // a space
      {"Z=g=", std::nullopt},   // padding inside
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
  // The SHA-256 of no bytes, as S3 writes a checksum.
  const auto digest = decode_base64("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // Must hold before the digest is dereferenced below.
  ASSERT_TRUE(digest);
  EXPECT_EQ(
      lower_hex(std::span(reinterpret_cast<const unsigned char*>(digest->data()), digest->size())),
      sha256_hex(""));
}

// A sequence that starts well but is cut short becomes one replacement as a whole, and the byte
// that broke it is kept: F0 9F 98 "z" gives one and then "z". Where the second byte can't follow
// the lead, each byte is replaced by itself: ED A0 80 gives three, F4 90 80 80 four.
TEST(ReplaceInvalidUtf8, TurnsEachBadSequenceIntoOneReplacementCharacter) {
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  constexpr std::string_view kBad = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"valid", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" + std::string(kBad) + "z"},
      {"cut short at the end", "a\xE2\x82", "a" + std::string(kBad)},
      {"cut short before ASCII", "\xF0\x9F\x98z", std::string(kBad) + "z"},
      {"overlong", "\xC0\xAF", std::string(kBad) + std::string(kBad)},
      {"surrogate", "\xED\xA0\x80", std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       std::string(kBad) + std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"invalid lead", "\xFF", std::string(kBad)},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_invalid_utf8(c.bytes), c.text) << c.label;
}

}  // namespace
}  // namespace velmora
