/*
 * Keeps a table's entries in one vector sorted by key, so set and find share the same binary
 * search and equality is a plain comparison of the two vectors. A separate switch turns a value's
 * kind into words.
 */
#include "qtoml/value.hpp"

#include <algorithm>

namespace qtoml {
namespace {

auto key_less = [](const Table::Entry& entry, std::string_view key) { return entry.first < key; };

}  // namespace

void Table::set(std::string key, Value value) {
  // Keys arriving in ascending order are appended without a search. A repeat of the last key is
  // not greater than it, so it goes on to the search and replaces the value there.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  auto at = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
  if (at != entries_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    entries_.emplace(at, std::move(key), std::move(value));
  }
}

const Value* Table::find(std::string_view key) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (at == entries_.end() || at->first != key) return nullptr;
  return &at->second;
}

bool Table::operator==(const Table& other) const { return entries_ == other.entries_; }

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::String: return "a string";
    case Value::Kind::Integer: return "an integer";
    case Value::Kind::Float: return "a float";
    case Value::Kind::Boolean: return "a boolean";
    case Value::Kind::DateTime: return "a date-time";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Table: return "a table";
  }
  return "a value";
}

}  // namespace qtoml
