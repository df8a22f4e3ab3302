// Strict JSON reading and exact JSON writing.
//
// nlohmann/json is lenient where the launcher must not be: it skips a byte-order mark, keeps the
// last of two members with one name, and converts numbers between kinds. Everything the launcher
// reads (its files, command arguments, site answers) goes through parse_json and the exact-type
// readers below instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class RepeatedNames {
  reject,            // a member name twice in any object makes the text unusable
  last_wins_at_top,  // the top-level object is a map where the later member wins
};

// Exactly one JSON value, only space, tab, LF or CR around it, valid UTF-8, no byte-order mark.
// The error describes what is wrong without quoting the text, which may hold a secret.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            RepeatedNames repeated = RepeatedNames::reject);

// Describes a value the way type errors quote it: "integer `5`", "string \"x\"", "null".
std::string describe(const Json& value);

std::expected<std::string, std::string> read_text(const Json& value);
std::expected<bool, std::string> read_flag(const Json& value);
// A whole number from 0 to 2^64-1, written without fraction or exponent.
std::expected<std::uint64_t, std::string> read_count(const Json& value);

// Reads the fields of one record in order. A record is an object holding every field by name
// (other members are skipped) or an array of exactly its field values. The first failure is kept
// and named after its field; later reads are skipped.
class FieldReader {
 public:
  static std::expected<FieldReader, std::string> open(const Json& value,
                                                      std::initializer_list<const char*> fields);

  void text(std::string& out) { next(out, read_text); }
  void flag(bool& out) { next(out, read_flag); }
  void count(std::uint64_t& out) { next(out, read_count); }
  template <class T, class Decode>
  void record(T& out, Decode decode) {
    next(out, decode);
  }

  std::expected<void, std::string> finish() const;

 private:
  FieldReader(std::vector<const Json*> values, std::vector<const char*> names)
      : values_(std::move(values)), names_(std::move(names)) {}

  template <class T, class Decode>
  void next(T& out, Decode decode) {
    const std::size_t index = position_++;
    if (!error_.empty()) return;
    auto value = decode(*values_[index]);
    if (value)
      out = std::move(*value);
    else
      error_ = std::string(names_[index]) + ": " + value.error();
  }

  std::vector<const Json*> values_;
  std::vector<const char*> names_;
  std::size_t position_ = 0;
  std::string error_;
};

// A JSON array whose every element decodes by `decode`.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> read_list(const Json& value, Decode decode) {
  if (!value.is_array())
    return std::unexpected("invalid type: " + describe(value) + ", expected a list");
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = decode(value[i]);
    if (!item) return std::unexpected("item " + std::to_string(i) + ": " + item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// A JSON object whose every member decodes by `decode`, keyed by member name.
template <class T, class Decode>
std::expected<std::map<std::string, T>, std::string> read_map(const Json& value, Decode decode) {
  if (!value.is_object())
    return std::unexpected("invalid type: " + describe(value) + ", expected a map");
  std::map<std::string, T> items;
  for (const auto& [name, member] : value.items()) {
    auto item = decode(member);
    if (!item) return std::unexpected(name + ": " + item.error());
    items.insert_or_assign(name, std::move(*item));
  }
  return items;
}

// Files: two-space indentation, LF line ends, no final line end. Replies: no whitespace at all.
std::string pretty(const OrderedJson& value);
std::string compact(const OrderedJson& value);

}  // namespace velmora
