// launcher.json and sessions.json as the store reads them: any text either parses and decodes,
// or is turned away without a crash. What decodes must survive being written out and read back,
// or a player's settings and sessions would change by merely being saved.
#include "check.hpp"
#include "json.hpp"
#include "store.hpp"

using namespace velmora;

namespace {

void settings_round_trip(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return;
  auto settings = decode_settings(*json);
  if (!settings) return;
  const std::string written = pretty(to_json(*settings));
  auto reread = parse_json(written);
  FUZZ_CHECK(reread.has_value());
  auto decoded = decode_settings(*reread);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == *settings);
}

void sessions_round_trip(std::string_view text) {
  auto json = parse_json(text, RepeatedNames::last_wins_at_top);
  if (!json) return;
  auto sessions = read_map<Signed>(*json, decode_signed);
  if (!sessions) return;
  const std::string written = pretty(to_json(*sessions));
  // The written file names each site once, so even the strict reading must accept it.
  FUZZ_CHECK(parse_json(written).has_value());
  auto reread = parse_json(written, RepeatedNames::last_wins_at_top);
  FUZZ_CHECK(reread.has_value());
  auto decoded = read_map<Signed>(*reread, decode_signed);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == *sessions);
}

// The two readings differ only in how the top level treats a repeated name.
void readings_agree(std::string_view text) {
  auto strict = parse_json(text);
  auto lenient = parse_json(text, RepeatedNames::last_wins_at_top);
  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    FUZZ_CHECK(*lenient == *strict);
  } else if (lenient) {
    FUZZ_CHECK(strict.error().find("is given twice") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  readings_agree(text);
  settings_round_trip(text);
  sessions_round_trip(text);
  return 0;
}
