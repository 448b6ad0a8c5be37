/*
 * Turns records into compact JSON text by walking compile-time field descriptions, with no tree in
 * between. append_object hands the sorted field positions to append_fields, which appends a
 * prepared key prefix and then calls append_value; a list there leads back to append_object for
 * each entry. Text and sids both go through append_json_string, so escaping lives in one place.
 * json_array stands apart: it joins texts that are already JSON and checks none of them.
 */
#include "zorv_voice/record_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "core/buffer_cache.hpp"
#include "core/utf8.hpp"

namespace zorv_voice {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes from 0x7F up pass unescaped.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

void append_u64(std::string& out, std::uint64_t value) {
  // UINT64_MAX has exactly 20 digits, so to_chars has room for every value and its error code
  // needs no check.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// `{"key":` for the field that sorts first, `,"key":` for the others.
template <class R, std::size_t I>
inline constexpr auto kKeyPrefix = [] {
  constexpr std::string_view key = kField<R, I>.key;
  // The 4 extra characters are the brace or comma, two quotes and the colon. The key is copied
  // unescaped, so it must need no escaping.
  std::array<char, key.size() + 4> text{};
  text[0] = I == kFieldOrder<R, KeyOrder::Sorted>[0] ? '{' : ',';
  text[1] = '"';
  std::copy(key.begin(), key.end(), text.begin() + 2);
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  return text;
}();

template <class R>
void append_object(std::string& out, const R& record);

template <class T>
void append_value(std::string& out, const T& value) {
  constexpr FieldKind kind = kFieldKind<T>;
  if constexpr (kind == FieldKind::Text) {
    append_json_string(out, value);
  } else if constexpr (kind == FieldKind::Unsigned) {
    append_u64(out, value);
  } else if constexpr (kind == FieldKind::Sid) {
    append_json_string(out, quarn::to_text(value));
  } else if constexpr (kind == FieldKind::Entries) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      append_object(out, value[i]);
    }
    out += ']';
  }
}

template <class R, std::size_t... P>
void append_fields(std::string& out, const R& record, std::index_sequence<P...>) {
  constexpr const auto& order = kFieldOrder<R, KeyOrder::Sorted>;
  ((out.append(kKeyPrefix<R, order[P]>.data(), kKeyPrefix<R, order[P]>.size()),
    append_value(out, record.*kField<R, order[P]>.member)),
   ...);
  // The matching opening brace came with the prefix of the first sorted key.
  out += '}';
}

// The fields with their keys in sorted order, written as one sequence of
// appends rather than through visit_fields: the compiler then keeps every
// key's append inline, as in a hand-written writer.
template <class R>
void append_object(std::string& out, const R& record) {
  static_assert(kFieldCount<R> > 0, "a record without fields has no JSON object here");
  append_fields(out, record, std::make_index_sequence<kFieldCount<R>>{});
}

template <class R>
std::string array_of(const std::vector<R>& records) {
  std::string out;
  append_value(out, records);
  return out;
}

}  // namespace

void append_sorted_json(std::string& out, const Topic& topic) { append_object(out, topic); }
void append_sorted_json(std::string& out, const Folder& folder) { append_object(out, folder); }

std::string sorted_json(const Topic& topic) {
  std::string out;
  append_sorted_json(out, topic);
  return out;
}

std::string sorted_json(const Folder& folder) {
  std::string out;
  append_sorted_json(out, folder);
  return out;
}

std::string sorted_json(const std::vector<Topic>& topics) { return array_of(topics); }
std::string sorted_json(const std::vector<Folder>& folders) { return array_of(folders); }

void append_json_string(std::string& out, std::string_view text) {
  // Checked first, so that the loop below can copy bytes from 0x80 up as they are.
  if (!core::is_valid_utf8(text)) {
    // Rare enough to leave to the general writer, which replaces bad bytes.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  // Start of the stretch not yet copied. For a"b the quote at index 1 flushes a, appends its
  // escape and sets run to 2; the b follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

std::string json_array(const std::vector<std::string_view>& items) {
  // Two brackets plus the commas between items; the empty case is split off because size() - 1
  // would wrap around.
  std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
  for (std::string_view item : items) size += item.size();
  std::string out = core::take_buffer(size + kWrapRoom);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace zorv_voice
