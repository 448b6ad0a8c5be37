// The canonical writer. Everything is appended into one string reserved up
// front from a size estimate.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "qtoml/qtoml.hpp"

namespace qtoml {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

enum class StringForm { OneLine, MultiLine };

void append_unicode_escape(std::string& out, unsigned code) {
  const char escape[] = {'\\', 'u', '0', '0', kHexDigits[(code >> 4) & 0xF], kHexDigits[code & 0xF]};
  out.append(escape, sizeof escape);
}

// The escape of one byte that cannot be written as it is, or empty. C1
// controls (U+0080-U+009F, UTF-8 0xC2 0x80-0x9F) are handled by the caller.
std::string_view simple_escape(unsigned char byte, StringForm form) {
  switch (byte) {
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return form == StringForm::MultiLine ? "\n" : "";
    default: return "";
  }
}

bool is_c1_control(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// Appends the text with every character that needs it escaped; runs of
// plain bytes are copied in one piece.
void append_escaped(std::string& out, std::string_view text, StringForm form) {
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const bool plain = byte >= 0x20 && byte != '"' && byte != '\\' && byte != 0x7F && byte != 0xC2;
    if (plain) continue;
    if (byte == 0xC2 && !is_c1_control(text, at)) continue;
    out.append(text.substr(run, at - run));
    if (byte == 0xC2) {
      ++at;
      append_unicode_escape(out, static_cast<unsigned char>(text[at]));
    } else if (std::string_view escape = simple_escape(byte, form); !escape.empty()) {
      out.append(escape);
    } else {
      append_unicode_escape(out, byte);
    }
    run = at + 1;
  }
  out.append(text.substr(run));
}

void append_string(std::string& out, std::string_view text) {
  if (text.find('\n') == std::string_view::npos) {
    out.push_back('"');
    append_escaped(out, text, StringForm::OneLine);
    out.push_back('"');
    return;
  }
  // A reader drops a line feed directly after the opening delimiter, so a
  // leading one is doubled.
  out.append(text.front() == '\n' ? "\"\"\"\n" : "\"\"\"");
  append_escaped(out, text, StringForm::MultiLine);
  out.append("\"\"\"");
}

void append_integer(std::string& out, std::int64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// Whole numbers as positional digits with ".0"; others in the shortest
// positional form that reads back to the same value; never an exponent.
void append_float(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("nan");
    return;
  }
  if (std::isinf(number)) {
    out.append(number < 0 ? "-inf" : "inf");
    return;
  }
  char digits[400];  // a double's longest shortest-fixed form is about 330 characters
  const auto result = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
  out.append(digits, result.ptr);
  if (std::trunc(number) == number) out.append(".0");
}

// A date-time becomes the text "YYYY-MM-DD hh:mm:ss"; a date or a time
// alone is written whole.
std::string timestamp_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::string(text);
  std::string_view time = text.substr(t + 1);
  time = time.substr(0, time.find('.'));
  std::string_view fields[3] = {"00", "00", "00"};
  std::size_t count = 0;
  for (std::size_t from = 0; count < 3; ++count) {
    const auto colon = time.find(':', from);
    fields[count] = time.substr(from, colon - from);
    if (colon == std::string_view::npos) {
      ++count;
      break;
    }
    from = colon + 1;
  }
  if (count == 1) fields[0] = "00";
  std::string out(text.substr(0, t));
  out.append(" ").append(fields[0]).append(":").append(fields[1]).append(":").append(fields[2]);
  return out;
}

void append_inline(std::string& out, const Value& value);

void append_inline_array(std::string& out, const Array& array) {
  out.push_back('[');
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i != 0) out.append(", ");
    append_inline(out, array[i]);
  }
  out.push_back(']');
}

void append_inline_table(std::string& out, const Table& table) {
  out.append("{ ");
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out.append(", ");
    first = false;
    out.append(key).append(" = ");
    append_inline(out, value);
  }
  out.append(" }");
}

void append_inline(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String: append_string(out, *value.get<std::string>()); break;
    case Value::Kind::Integer: append_integer(out, *value.get<std::int64_t>()); break;
    case Value::Kind::Float: append_float(out, *value.get<double>()); break;
    case Value::Kind::Boolean: out.append(*value.get<bool>() ? "true" : "false"); break;
    case Value::Kind::DateTime: append_string(out, timestamp_text(value.get<DateTime>()->text)); break;
    case Value::Kind::Array: append_inline_array(out, *value.get<Array>()); break;
    case Value::Kind::Table: append_inline_table(out, *value.get<Table>()); break;
  }
}

bool is_section(const Value& value) {
  const Array* array = value.get<Array>();
  return array != nullptr && !array->empty() && array->front().get<Table>() != nullptr;
}

void append_document(std::string& out, const Table& table, const std::string& path);

// Blank-line rule of sections: the body written so far (from start) is
// not empty and does not already end in a blank line.
void append_section(std::string& out, std::size_t start, const std::string& path, const Value& element) {
  const std::string_view body = std::string_view(out).substr(start);
  if (!body.empty() && !body.ends_with("\n\n")) out.push_back('\n');
  out.append("[[").append(path).append("]]\n");
  if (const Table* table = element.get<Table>()) append_document(out, *table, path);
}

void append_document(std::string& out, const Table& table, const std::string& path) {
  const std::size_t start = out.size();
  for (const auto& [key, value] : table) {
    if (is_section(value)) continue;
    out.append(key).append(" = ");
    append_inline(out, value);
    out.push_back('\n');
  }
  for (const auto& [key, value] : table) {
    if (!is_section(value)) continue;
    const std::string section_path = path.empty() ? key : path + "." + key;
    for (const Value& element : *value.get<Array>()) append_section(out, start, section_path, element);
  }
}

std::size_t estimated_size(const Value& value);

std::size_t estimated_size(const Table& table) {
  std::size_t size = 8;
  for (const auto& [key, value] : table) size += key.size() + 8 + estimated_size(value);
  return size;
}

std::size_t estimated_size(const Value& value) {
  if (const std::string* text = value.get<std::string>()) return text->size() + 8;
  if (const Array* array = value.get<Array>()) {
    std::size_t size = 2;
    for (const Value& element : *array) size += estimated_size(element) + 16;
    return size;
  }
  if (const Table* table = value.get<Table>()) return estimated_size(*table);
  return 24;
}

}  // namespace

std::string write_document(const Table& table) {
  std::string out;
  out.reserve(estimated_size(table));
  append_document(out, table, std::string());
  return out;
}

std::string write_object_text(const Table& table) {
  std::string out;
  out.reserve(kHeader.size() + estimated_size(table));
  out.append(kHeader);
  append_document(out, table, std::string());
  return out;
}

}  // namespace qtoml
