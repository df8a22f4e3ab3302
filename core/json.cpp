/*
 * Parses JSON text strictly, decodes the resulting values into exact C++ types and writes values
 * back out as text. parse_json turns away forbidden bytes first, then lets nlohmann build the tree
 * while a callback records member names, and looks at the recorded repeat last. The read functions
 * convert nothing between kinds; describe words what they found instead. FieldReader::open lines
 * up a record's values in field order, so that the reads declared in the header can take them one
 * by one until finish reports the outcome.
 */
#include "json.hpp"

#include <set>

namespace velmora {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the reader's
// description is what follows. It also quotes the text it last read, which may be part of a
// password or a token: that quotation, and what follows it, is left out.
std::string reader_message(const Json::exception& error) {
  // This view points into `error`, so trimming copies nothing; the return makes the owned string.
  std::string_view message = error.what();
  if (const auto end = message.find("] ");
      message.starts_with("[json.exception.") && end != std::string_view::npos)
    message.remove_prefix(end + 2);
  if (const auto quote = message.find("; last read: "); quote != std::string_view::npos)
    message.remove_suffix(message.size() - quote);
  return std::string(message);
}

std::string type_error(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, RepeatedNames repeated) {
  if (text.starts_with(kByteOrderMark)) return std::unexpected("a byte-order mark is not allowed");
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("a NUL byte is not allowed in JSON text");

  // A stack with one set per object still open, so a name may recur in a nested or sibling object:
  // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> names_per_open_object;
  std::string repeated_name;
  auto watch_names = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        names_per_open_object.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        names_per_open_object.pop_back();
        break;
      case Json::parse_event_t::key: {
        // A key's depth counts the containers open around it: 1 is a member of the top-level
        // object, while the key in [{"a":1}] has depth 2.
        const bool map_level = repeated == RepeatedNames::last_wins_at_top && depth == 1;
        const auto& name = parsed.get_ref<const std::string&>();
        if (!names_per_open_object.back().insert(name).second && !map_level &&
            repeated_name.empty())
          repeated_name = name;
        break;
      }
      default:
        break;
    }
    // False would make nlohmann drop the value from the result; the callback only watches.
    return true;
  };

  try {
    Json value = Json::parse(text, watch_names, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    // Checked only once the whole text has parsed, so a syntax error anywhere is reported ahead of
    // a repeated name.
    if (!repeated_name.empty())
      return std::unexpected("the member name \"" + repeated_name + "\" is given twice");
    return value;
  } catch (const Json::exception& error) {
    return std::unexpected(reader_message(error));
  }
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // Without the replace handler, dump throws on a string that is not valid UTF-8.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.get_ref<const std::string&>();
}

std::expected<bool, std::string> read_flag(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_count(const Json& value) {
  // nlohmann stores 5 as unsigned, -5 as signed, and 5.0 or 18446744073709551616 as floating
  // point, so the last three end in the type error.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is read as a signed zero; it is still a whole number from 0 up.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::unexpected(type_error(value, "a whole number from 0 to 18446744073709551615"));
}

// The reader keeps pointers into `value` and to the field names, so both must outlive it. Reads
// must follow the order of `fields` and not outnumber them, since next() indexes without a check.
// For fields a, b both {"b":2,"a":1} and [1,2] yield 1, then 2.
std::expected<FieldReader, std::string> FieldReader::open(
    const Json& value, std::initializer_list<const char*> fields) {
  std::vector<const char*> names(fields);
  std::vector<const Json*> values;
  values.reserve(names.size());
  if (value.is_object()) {
    for (const char* name : names) {
      const auto member = value.find(name);
      if (member == value.end())
        return std::unexpected("missing field `" + std::string(name) + "`");
      values.push_back(&*member);
    }
  } else if (value.is_array()) {
    if (value.size() != names.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(names.size()) + " fields");
    for (const Json& element : value) values.push_back(&element);
  } else {
    return std::unexpected(type_error(value, "a record"));
  }
  return FieldReader(std::move(values), std::move(names));
}

// Outputs read before the failure are already assigned, so a caller should use them only after
// this succeeds.
std::expected<void, std::string> FieldReader::finish() const {
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

// The false leaves non-ASCII characters unescaped, and invalid UTF-8 becomes U+FFFD instead of
// throwing.
std::string pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmora
