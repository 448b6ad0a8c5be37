/*
 * Parses TOML with toml++ and copies the resulting node tree into the value model, so nothing of
 * the library's own types leaves this code. parse_toml is the entry point and has two forms,
 * chosen by whether toml++ reports errors by exception or in its result. Both hand a good tree to
 * table_of, which recurses through value_of and array_of, and turn a failure into a ParseError
 * through syntax_error. Dates and times are kept as text, rebuilt from their parsed fields.
 */
#include "qtoml/internal/toml_reader.hpp"

#include <charconv>
#include <exception>
#include <string>

#include <toml++/toml.h>

namespace qtoml::internal {
namespace {

// The width is a minimum: 7 at width 2 gives "07", while a longer number is written whole. A
// 32-bit number has at most 10 digits, so the buffer cannot run out.
void append_padded(std::string& out, unsigned number, int width) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  for (int pad = width - static_cast<int>(result.ptr - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, result.ptr);
}

void append_date(std::string& out, const toml::date& date) {
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
}

void append_time(std::string& out, const toml::time& time) {
  append_padded(out, time.hour, 2);
  out.push_back(':');
  append_padded(out, time.minute, 2);
  out.push_back(':');
  append_padded(out, time.second, 2);
  if (time.nanosecond == 0) return;
  // Nine padded digits keep the leading zeros of the fraction before the trailing ones are cut:
  // 5000000 ns becomes "005000000", then ".005". The early return for zero ensures there is a
  // digit to find.
  std::string fraction;
  append_padded(fraction, time.nanosecond, 9);
  out.push_back('.');
  out.append(fraction.substr(0, fraction.find_last_not_of('0') + 1));
}

void append_offset(std::string& out, const toml::time_offset& offset) {
  if (offset.minutes == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off first, so division and remainder work on a positive count: -420 gives
  // "-07:00" and 90 gives "+01:30".
  const int minutes = offset.minutes < 0 ? -offset.minutes : offset.minutes;
  out.push_back(offset.minutes < 0 ? '-' : '+');
  append_padded(out, static_cast<unsigned>(minutes / 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<unsigned>(minutes % 60), 2);
}

DateTime date_time_of(const toml::date_time& when) {
  DateTime out;
  append_date(out.text, when.date);
  out.text.push_back('T');
  append_time(out.text, when.time);
  if (when.offset) append_offset(out.text, *when.offset);
  return out;
}

// Declared ahead because tables and arrays convert their elements through value_of, which calls
// back into them.
Value value_of(const toml::node& node);

Table table_of(const toml::table& source) {
  Table table;
  table.reserve(source.size());
  for (const auto& [key, node] : source) table.set(std::string(key.str()), value_of(node));
  return table;
}

Array array_of(const toml::array& source) {
  Array array;
  array.reserve(source.size());
  for (const toml::node& node : source) array.push_back(value_of(node));
  return array;
}

Value value_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return table_of(*node.as_table());
    case toml::node_type::array: return array_of(*node.as_array());
    case toml::node_type::string: return Value(node.as_string()->get());
    case toml::node_type::integer: return Value(node.as_integer()->get());
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    case toml::node_type::date_time: return date_time_of(node.as_date_time()->get());
    case toml::node_type::date: {
      DateTime out;
      append_date(out.text, node.as_date()->get());
      return out;
    }
    case toml::node_type::time: {
      DateTime out;
      append_time(out.text, node.as_time()->get());
      return out;
    }
    case toml::node_type::none: break;
  }
  return Value();
}

QtomlError syntax_error(const toml::parse_error& error, unsigned line_offset) {
  const toml::source_position& at = error.source().begin;
  std::string detail(error.description());
  detail.append(" at line ").append(std::to_string(at.line + line_offset));
  detail.append(", column ").append(std::to_string(at.column));
  return QtomlError::parse(std::move(detail));
}

}  // namespace

#if TOML_EXCEPTIONS

std::expected<Table, QtomlError> parse_toml(std::string_view document, unsigned line_offset) {
  try {
    const toml::table parsed = toml::parse(document);
    return table_of(parsed);
  } catch (const toml::parse_error& error) {
    // Must come before the std::exception handler, which would also match a parse_error and lose
    // its position.
    return std::unexpected(syntax_error(error, line_offset));
  } catch (const std::exception& error) {
    return std::unexpected(QtomlError::parse(error.what()));
  }
}

#else

std::expected<Table, QtomlError> parse_toml(std::string_view document, unsigned line_offset) {
  toml::parse_result parsed = toml::parse(document);
  // The result holds either a table or an error, so it is tested before either is taken.
  if (!parsed) return std::unexpected(syntax_error(parsed.error(), line_offset));
  return table_of(parsed.table());
}

#endif

}  // namespace qtoml::internal
