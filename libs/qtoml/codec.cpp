/*
 * Reads typed fields out of a parsed table and reports a mismatch as a parse error that names the
 * key. Each reader looks the key up first: a missing key becomes an error or the fallback, while a
 * present one goes on to a kind check shared by the required and optional forms, so both reject a
 * wrong value with the same text. In the other direction, one range check turns an unsigned number
 * into a signed TOML integer.
 */
#include "qtoml/codec.hpp"

#include <limits>

namespace qtoml {
namespace {

QtomlError missing_field(std::string_view key) { return QtomlError::parse("missing field `" + std::string(key) + "`"); }

QtomlError wrong_kind(std::string_view key, std::string_view expected, const Value& found) {
  std::string detail = "invalid type for `";
  detail.append(key).append("`: expected ").append(expected).append(", found ").append(kind_name(found.kind()));
  return QtomlError::parse(std::move(detail));
}

std::expected<std::string, QtomlError> string_of(std::string_view key, const Value& value) {
  const std::string* text = value.get<std::string>();
  if (text == nullptr) return std::unexpected(wrong_kind(key, "a string", value));
  return *text;
}

// The stored integer is signed, so a negative one is refused before the cast; otherwise -1 would
// come back as 18446744073709551615.
std::expected<std::uint64_t, QtomlError> u64_of(std::string_view key, const Value& value) {
  const std::int64_t* number = value.get<std::int64_t>();
  if (number == nullptr) return std::unexpected(wrong_kind(key, "an unsigned integer", value));
  if (*number < 0) {
    return std::unexpected(QtomlError::parse("invalid value for `" + std::string(key) +
                                             "`: expected an unsigned integer, found " + std::to_string(*number)));
  }
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

// 9223372036854775807 still passes and one more fails. Without the check the cast would give a
// negative integer, which u64_of refuses on reading.
std::expected<Value, QtomlError> u64_value(std::uint64_t number) {
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(QtomlError::serialize("u64 value was too large"));
  }
  return Value(static_cast<std::int64_t>(number));
}

std::expected<std::string, QtomlError> required_string(const Table& table, std::string_view key) {
  const Value* value = table.find(key);
  if (value == nullptr) return std::unexpected(missing_field(key));
  return string_of(key, *value);
}

std::expected<std::uint64_t, QtomlError> required_u64(const Table& table, std::string_view key) {
  const Value* value = table.find(key);
  if (value == nullptr) return std::unexpected(missing_field(key));
  return u64_of(key, *value);
}

std::expected<std::string, QtomlError> optional_string(const Table& table, std::string_view key,
                                                       std::string_view fallback) {
  const Value* value = table.find(key);
  if (value == nullptr) return std::string(fallback);
  return string_of(key, *value);
}

std::expected<std::uint64_t, QtomlError> optional_u64(const Table& table, std::string_view key,
                                                      std::uint64_t fallback) {
  const Value* value = table.find(key);
  if (value == nullptr) return fallback;
  return u64_of(key, *value);
}

std::expected<const Array*, QtomlError> optional_table_array_value(const Table& table, std::string_view key) {
  const Value* value = table.find(key);
  // A null pointer here is a successful result, so callers must test the pointer as well as the
  // expected.
  if (value == nullptr) return nullptr;
  const Array* array = value->get<Array>();
  if (array == nullptr) return std::unexpected(wrong_kind(key, "an array of tables", *value));
  // Every element is checked before the array is handed out, because optional_table_array
  // dereferences get<Table>() without a test of its own.
  for (const Value& element : *array) {
    if (element.get<Table>() == nullptr) {
      return std::unexpected(QtomlError::parse("invalid type for an entry of `" + std::string(key) +
                                               "`: expected a table, found " + std::string(kind_name(element.kind()))));
    }
  }
  return array;
}

}  // namespace qtoml
