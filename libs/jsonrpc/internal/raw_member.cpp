#include "jsonrpc/internal/raw_member.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <utility>

namespace jsonrpc::internal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The end of the string that opens at `at` (one past its closing quote).
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`: a string, a nested array or
// object, or a literal or number (up to the next delimiter).
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  int depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at) - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return at;
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return at;
    }
  }
  return at;
}

// The decoded text of the key string `quoted` (quotes included). A key
// may spell its letters as escapes ("\u0069d"); one without a backslash
// is its own text.
std::optional<std::string> decoded_key(std::string_view quoted) {
  if (quoted.size() >= 2 && quoted.back() == '"' && quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  const auto key = nlohmann::json::parse(quoted, nullptr, false);
  if (!key.is_string()) return std::nullopt;
  return key.get<std::string>();
}

// Calls visit(decoded key, raw value text) for each member of the object
// whose "{" is at `at`, in order of arrival.
template <class Visit>
void each_member(std::string_view text, std::size_t at, Visit visit) {
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    auto key = decoded_key(text.substr(at, key_end - at));
    at = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
    const std::size_t end = value_end(text, at);
    if (key) visit(std::move(*key), text.substr(at, end - at));
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
}

// The value written compact with the member names of its objects sorted
// (the last of a repeated name kept), numbers, strings and literals as
// they arrived.
std::string normalized(std::string_view value) {
  if (value.starts_with('{')) {
    std::map<std::string, std::string_view> sorted;
    each_member(value, 0,
                [&sorted](std::string key, std::string_view item) { sorted.insert_or_assign(std::move(key), item); });
    std::string out = "{";
    for (const auto& [key, item] : sorted) {
      if (out.size() > 1) out += ',';
      out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ':';
      out += normalized(item);
    }
    return out + "}";
  }
  if (value.starts_with('[')) {
    std::string out = "[";
    std::size_t at = skip_space(value, 1);
    while (at < value.size() && value[at] != ']') {
      const std::size_t end = value_end(value, at);
      if (out.size() > 1) out += ',';
      out += normalized(value.substr(at, end - at));
      at = skip_space(value, end);
      if (at < value.size() && value[at] == ',') at = skip_space(value, at + 1);
    }
    return out + "]";
  }
  return std::string(value);
}

}  // namespace

std::optional<std::string> raw_member(std::string_view text, std::string_view name) {
  const std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;  // the last member of that name, as the reader keeps it
  each_member(text, at, [&found, name](const std::string& key, std::string_view value) {
    if (key == name) found = value;
  });
  if (!found) return std::nullopt;
  return normalized(*found);
}

}  // namespace jsonrpc::internal
