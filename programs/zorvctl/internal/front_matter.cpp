/*
 * Converts between a MarkdownFile and its text, and turns arbitrary names into single file names.
 * Writing puts each value on one line as JSON, where line feeds are escaped, so a value cannot
 * break the line structure that reading depends on. Reading splits at lines, bounds the nesting of
 * each value and only then parses it.
 */
#include "zorvctl/internal/front_matter.hpp"

#include <algorithm>

namespace zorvctl::internal {

using nlohmann::json;

std::string write_markdown(const MarkdownFile& file) {
  std::string out = "---\n";
  for (const auto& [key, value] : file.front.items()) {
    // The replace handler substitutes invalid UTF-8 in a value; the default handler would throw.
    out += key + ": " + value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  return out + "---\n" + file.body;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The deepest nesting of brackets and braces outside quoted strings.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      // "[[1],[2]]" reaches depth 2, not 3. Unmatched closers are ignored below, since depth is
      // unsigned and would wrap at 0.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// JSON is tried first, so 42 becomes a number and "x" loses its quotes. Whatever does not parse
// stays text, including the empty value.
json scalar(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace

std::expected<MarkdownFile, std::string> read_markdown(std::string_view text) {
  MarkdownFile file;
  if (!text.starts_with("---\n")) {
    file.body = text;
    return file;
  }
  std::size_t at = 4;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (trim(line) == "---") {
      // A closing line at the very end of the text leaves an empty body.
      file.body = text.substr(last ? end : end + 1);
      return file;
    }
    // Only the first colon splits, so "name: a: b" gives "a: b". Comments and lines without a
    // colon are dropped.
    if (const auto colon = line.find(':'); colon != std::string_view::npos && !line.starts_with('#')) {
      const std::string key(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (nesting(value) > kMaxFrontMatterNesting) {
        return std::unexpected("the front matter value of " + key + " nests deeper than " +
                               std::to_string(kMaxFrontMatterNesting) + " levels");
      }
      file.front[key] = scalar(value);
    }
    if (last) break;
    at = end + 1;
  }
  return MarkdownFile{json::object(), std::string(text)};  // never closed: no front matter
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  // The cast keeps UTF-8 bytes from 0x80 up from counting as control characters where char is
  // signed.
  for (char c : name) out += (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
  if (out.empty()) return "untitled";
  if (out.front() == '.') out.front() = '_';
  return out;
}

}  // namespace zorvctl::internal
