#pragma once
// The mapping between record types and TOML tables. A record type R is made
// convertible by specialising Codec<R> with
//   static std::expected<Table, QtomlError> encode(const R&);
//   static std::expected<R, QtomlError> decode(const Table&);
// The helpers below give the usual field kinds in a line each; decoding
// ignores keys that the record does not read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "qtoml/error.hpp"
#include "qtoml/value.hpp"

namespace qtoml {

template <class R>
struct Codec;

// An unsigned field as a TOML integer; above the signed 64-bit range it
// fails with SerializeError "u64 value was too large".
std::expected<Value, QtomlError> u64_value(std::uint64_t number);

// A list of embedded records as an array of tables, in list order.
template <class E>
std::expected<Value, QtomlError> table_array(const std::vector<E>& items) {
  Array array;
  array.reserve(items.size());
  for (const E& item : items) array.emplace_back(TRY(Codec<E>::encode(item)));
  return Value(std::move(array));
}

// Required fields: a missing key fails with ParseError
// "missing field `{key}`", a value of another kind with ParseError too.
std::expected<std::string, QtomlError> required_string(const Table& table, std::string_view key);
std::expected<std::uint64_t, QtomlError> required_u64(const Table& table, std::string_view key);

// Optional fields: a missing key gives the fallback; a present key must
// hold a value of the right kind.
std::expected<std::string, QtomlError> optional_string(const Table& table, std::string_view key,
                                                       std::string_view fallback = {});
std::expected<std::uint64_t, QtomlError> optional_u64(const Table& table, std::string_view key,
                                                      std::uint64_t fallback = 0);

// The array under the key, every element a table, or nullptr when the key
// is missing. The pointer lives as long as the table.
std::expected<const Array*, QtomlError> optional_table_array_value(const Table& table, std::string_view key);

// An array of tables decoded element by element through Codec<E>; a missing
// key gives an empty list.
template <class E>
std::expected<std::vector<E>, QtomlError> optional_table_array(const Table& table, std::string_view key) {
  const Array* array = TRY(optional_table_array_value(table, key));
  std::vector<E> items;
  if (array == nullptr) return items;
  items.reserve(array->size());
  for (const Value& element : *array) items.push_back(TRY(Codec<E>::decode(*element.get<Table>())));
  return items;
}

}  // namespace qtoml
