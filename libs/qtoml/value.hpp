#pragma once
// The TOML value model that records are encoded into and decoded from:
// string, integer (signed 64-bit), float, boolean, date-time, array and
// table. A table keeps its keys sorted bytewise, a key that is a prefix of
// another sorting first, so iteration is always in canonical order.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qtoml {

class Value;

// A date, a time or a date-time, held as its TOML text
// ("1979-05-27T07:32:00Z", "1979-05-27", "07:32:00").
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

using Array = std::vector<Value>;

class Table {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Adds the key, or replaces its value when it is already present.
  void set(std::string key, Value value);
  // The value under the key, or nullptr. The pointer lives until the table
  // is next changed.
  const Value* find(std::string_view key) const;

  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t count);

  bool operator==(const Table& other) const;

 private:
  std::vector<Entry> entries_;  // sorted by key, keys unique
};

class Value {
 public:
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  Value() : data_(std::string()) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  template <std::signed_integral I>
  Value(I number) : data_(static_cast<std::int64_t>(number)) {}
  Value(double number) : data_(number) {}
  Value(bool flag) : data_(flag) {}
  Value(DateTime when) : data_(std::move(when)) {}
  Value(Array items) : data_(std::move(items)) {}
  Value(Table table) : data_(std::move(table)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // The held value if it is of type T (std::string, std::int64_t, double,
  // bool, DateTime, Array, Table), else nullptr.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }

  bool operator==(const Value&) const = default;

 private:
  // Alternatives in the order of Kind.
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> data_;
};

inline Table::const_iterator Table::begin() const { return entries_.begin(); }
inline Table::const_iterator Table::end() const { return entries_.end(); }
// Defined here rather than in the class: Value must be complete before the
// vector's members are instantiated (clang instantiates them eagerly).
inline std::size_t Table::size() const { return entries_.size(); }
inline bool Table::empty() const { return entries_.empty(); }
inline void Table::reserve(std::size_t count) { entries_.reserve(count); }

// "a string", "an integer", "a float", "a boolean", "a date-time",
// "an array", "a table": the kind as named in error details.
std::string_view kind_name(Value::Kind kind);

}  // namespace qtoml
