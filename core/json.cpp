#include "json.hpp"

#include <utility>
#include <vector>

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

namespace {

// Builds the value as nlohmann's reader hands over its parts, noting the first member name that an
// object repeats. (nlohmann's own callback reader, at the end of each object, looks through the
// whole array that holds it: a manifest of many files would take time in the square of their
// number.)
class StrictBuilder {
 public:
  explicit StrictBuilder(RepeatedNames repeated) : repeated_(repeated) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    const bool map_level = repeated_ == RepeatedNames::last_wins_at_top && open_.size() == 1;
    if (!map_level && repeated_name_.empty() && open_.back()->contains(name)) repeated_name_ = name;
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = reader_message(error);
    return false;
  }

  std::expected<Json, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!repeated_name_.empty())
      return std::unexpected("the member name \"" + repeated_name_ + "\" is given twice");
    return std::move(root_);
  }

 private:
  // Where the value goes: the top, the end of the open array, or the open object's member of the
  // last name read (the later of two members of one name wins, where that is allowed).
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    Json& member = container[key_];
    member = std::move(value);
    return &member;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // Nothing is added to a container while one inside it is open, so the pointer stays good.
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const RepeatedNames repeated_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string repeated_name_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, RepeatedNames repeated) {
  if (text.starts_with(kByteOrderMark)) return std::unexpected("a byte-order mark is not allowed");
  // nlohmann takes a NUL byte for the end of the input and would ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("a NUL byte is not allowed in JSON text");
  StrictBuilder builder(repeated);
  try {
    Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    return std::unexpected(reader_message(error));
  }
  return std::move(builder).result();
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
