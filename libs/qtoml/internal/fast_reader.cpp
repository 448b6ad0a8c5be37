// The canonical-layout reader. Every function either consumes exactly the
// form the writer produces and reports success, or reports failure, which
// declines the whole document; there are no error messages here. Numbers
// are converted as the general reader converts them (decimal integers in
// the signed 64-bit range, floats correctly rounded from their digits), and
// only where that reader is known not to hit one of its own limits.

#include "qtoml/internal/fast_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qtoml::internal {
namespace {

// Nesting of sections and of inline values, far below the general reader's
// own limit.
constexpr int kMaxDepth = 32;
// Longest float text (without its sign) accepted; the general reader
// refuses numbers of more than 128 characters.
constexpr std::size_t kMaxFloatChars = 100;
// Entries reserved for the root and every section body: the stored
// records have up to eight keys, so their tables never grow.
constexpr std::size_t kTableReserve = 8;

enum class StringForm { OneLine, MultiLine };

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytewise order of two bare keys (ASCII, a few bytes long, where a plain
// loop beats a call to memcmp).
bool key_before(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A `[[path]]` header line: the dotted path and where the next line starts.
struct Header {
  std::string_view path;
  const char* next = nullptr;
};

// The key of a section that belongs directly to the table at `path` (the
// header is `[[path.key]]`, or `[[key]]` at the top level), else nullopt.
std::optional<std::string_view> child_key(std::string_view header, std::string_view path) {
  if (!path.empty()) {
    if (header.size() <= path.size() + 1 || !header.starts_with(path) || header[path.size()] != '.') {
      return std::nullopt;
    }
    header.remove_prefix(path.size() + 1);
  }
  if (header.find('.') != std::string_view::npos) return std::nullopt;
  return header;
}

// One pass over one document. Holds only views into the caller's text.
class Parser {
 public:
  explicit Parser(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Table> document();

 private:
  bool body(Table& table, std::string_view path, int depth);
  bool plain_lines(Table& table, int depth);
  bool sections(Table& table, std::string_view path, int depth);
  std::optional<Header> header() const;
  std::optional<std::string_view> key();
  std::optional<Value> value(int depth);
  std::optional<Value> word();
  std::optional<Value> number();
  std::optional<Value> array(int depth);
  std::optional<Value> inline_table(int depth);
  std::optional<std::string> basic_string();
  bool string_body(std::string& out, StringForm form);
  bool escape(std::string& out);
  bool utf8_sequence();

  bool consume(std::string_view token);
  bool line_end();
  void skip_blank_lines();

  const char* at_;
  const char* end_;
};

std::optional<Table> Parser::document() {
  Table root;
  if (!body(root, {}, 0) || at_ != end_) return std::nullopt;
  return root;
}

bool Parser::body(Table& table, std::string_view path, int depth) {
  if (depth > kMaxDepth) return false;
  table.reserve(kTableReserve);
  return plain_lines(table, depth) && sections(table, path, depth);
}

// `key = value` lines up to the first header or the end, keys strictly
// increasing (which also rules out a key defined twice).
bool Parser::plain_lines(Table& table, int depth) {
  std::string_view last;
  for (bool first = true;; first = false) {
    skip_blank_lines();
    if (at_ == end_ || *at_ == '[') return true;
    const std::optional<std::string_view> name = key();
    if (!name || (!first && !key_before(last, *name)) || !consume(" = ")) return false;
    std::optional<Value> item = value(depth + 1);
    if (!item || !line_end()) return false;
    table.set(std::string(*name), std::move(*item));
    last = *name;
  }
}

// The sections of the table at `path`: for each section key in increasing
// order, one `[[path.key]]` header per element, each followed by the
// element's own body. Returns at the end or at a header that belongs to an
// ancestor; the top level then declines unless the text is used up.
bool Parser::sections(Table& table, std::string_view path, int depth) {
  std::string_view current;
  std::string current_path;
  Array elements;
  const auto flush = [&] {
    if (!current.empty()) table.set(std::string(current), Value(std::exchange(elements, Array{})));
  };
  for (;;) {
    skip_blank_lines();
    if (at_ == end_) break;
    const std::optional<Header> line = header();
    if (!line) return false;
    const std::optional<std::string_view> name = child_key(line->path, path);
    if (!name) break;
    if (*name != current) {
      if ((!current.empty() && *name < current) || table.find(*name) != nullptr) return false;
      flush();
      current = *name;
      current_path = path.empty() ? std::string(current) : std::string(path) + "." + std::string(current);
    }
    at_ = line->next;
    Table element;
    if (!body(element, current_path, depth + 1)) return false;
    elements.emplace_back(std::move(element));
  }
  flush();
  return true;
}

std::optional<Header> Parser::header() const {
  const char* p = at_;
  if (end_ - p < 2 || p[0] != '[' || p[1] != '[') return std::nullopt;
  p += 2;
  const char* start = p;
  for (;;) {
    const char* segment = p;
    while (p != end_ && is_bare_key_char(*p)) ++p;
    if (p == segment) return std::nullopt;
    if (p == end_ || *p != '.') break;
    ++p;
  }
  const std::string_view path(start, static_cast<std::size_t>(p - start));
  if (end_ - p < 2 || p[0] != ']' || p[1] != ']') return std::nullopt;
  p += 2;
  if (p != end_ && *p++ != '\n') return std::nullopt;
  return Header{path, p};
}

std::optional<std::string_view> Parser::key() {
  const char* start = at_;
  while (at_ != end_ && is_bare_key_char(*at_)) ++at_;
  if (at_ == start) return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(at_ - start));
}

std::optional<Value> Parser::value(int depth) {
  if (at_ == end_ || depth > kMaxDepth) return std::nullopt;
  switch (*at_) {
    case '"': {
      std::optional<std::string> text = basic_string();
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    case '[': return array(depth);
    case '{': return inline_table(depth);
    case 't':
    case 'f':
    case 'i':
    case 'n': return word();
    default: return number();
  }
}

std::optional<Value> Parser::word() {
  if (consume("true")) return Value(true);
  if (consume("false")) return Value(false);
  if (consume("inf")) return Value(std::numeric_limits<double>::infinity());
  if (consume("nan")) return Value(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

// `-inf`, or an optional `-` and decimal digits without leading zeros,
// followed by `.` and at least one digit for a float. What follows the
// number is checked by the caller, so `1e5`, `1_000` or a date decline.
std::optional<Value> Parser::number() {
  const char* start = at_;
  const bool negative = consume("-");
  if (negative && consume("inf")) return Value(-std::numeric_limits<double>::infinity());
  const char* digits = at_;
  while (at_ != end_ && is_digit(*at_)) ++at_;
  const auto whole = at_ - digits;
  if (whole == 0 || (whole > 1 && *digits == '0')) return std::nullopt;
  if (at_ == end_ || *at_ != '.') {
    if (negative && *digits == '0') return std::nullopt;
    std::int64_t integer = 0;
    const auto parsed = std::from_chars(start, at_, integer);
    if (parsed.ec != std::errc() || parsed.ptr != at_) return std::nullopt;
    return Value(integer);
  }
  ++at_;
  const char* fraction = at_;
  while (at_ != end_ && is_digit(*at_)) ++at_;
  if (at_ == fraction || static_cast<std::size_t>(at_ - digits) > kMaxFloatChars) return std::nullopt;
  double number = 0;
  const auto parsed = std::from_chars(digits, at_, number, std::chars_format::fixed);
  if (parsed.ec != std::errc() || parsed.ptr != at_) return std::nullopt;
  return Value(negative ? -number : number);
}

// `[]` or `[a, b]`: elements separated by a comma and one space.
std::optional<Value> Parser::array(int depth) {
  ++at_;
  Array items;
  if (consume("]")) return Value(std::move(items));
  for (;;) {
    std::optional<Value> item = value(depth + 1);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    if (consume(", ")) continue;
    if (consume("]")) return Value(std::move(items));
    return std::nullopt;
  }
}

// `{  }` or `{ a = 1, b = 2 }` with keys strictly increasing.
std::optional<Value> Parser::inline_table(int depth) {
  ++at_;
  if (!consume(" ")) return std::nullopt;
  Table table;
  if (consume(" }")) return Value(std::move(table));
  std::string_view last;
  for (bool first = true;; first = false) {
    const std::optional<std::string_view> name = key();
    if (!name || (!first && !key_before(last, *name)) || !consume(" = ")) return std::nullopt;
    std::optional<Value> item = value(depth + 1);
    if (!item) return std::nullopt;
    table.set(std::string(*name), std::move(*item));
    last = *name;
    if (consume(", ")) continue;
    if (consume(" }")) return Value(std::move(table));
    return std::nullopt;
  }
}

// `"text"` or `"""text"""`; the multi-line form drops one line feed right
// after its opening delimiter.
std::optional<std::string> Parser::basic_string() {
  std::string out;
  if (consume("\"\"\"")) {
    consume("\n");
    if (!string_body(out, StringForm::MultiLine)) return std::nullopt;
  } else {
    ++at_;
    if (!string_body(out, StringForm::OneLine)) return std::nullopt;
  }
  return out;
}

// The text up to and including the closing delimiter. Raw bytes are taken
// as they are when the writer would have written them so: printable ASCII,
// well-formed UTF-8 other than C1 controls, and line feeds in the
// multi-line form. A quote inside the multi-line form is always escaped by
// the writer, so a raw one must start a closing `"""` that is not followed
// by a fourth quote.
bool Parser::string_body(std::string& out, StringForm form) {
  const char* run = at_;
  while (at_ != end_) {
    const auto byte = static_cast<unsigned char>(*at_);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      ++at_;
    } else if (byte >= 0x80) {
      if (!utf8_sequence()) return false;
    } else if (byte == '\n' && form == StringForm::MultiLine) {
      ++at_;
    } else if (byte == '\\') {
      out.append(run, at_);
      if (!escape(out)) return false;
      run = at_;
    } else if (byte == '"') {
      out.append(run, at_);
      if (form == StringForm::OneLine) return consume("\"");
      return consume("\"\"\"") && (at_ == end_ || *at_ != '"');
    } else {
      return false;
    }
  }
  return false;
}

// One escape: the writer's `\t`, `\r`, `\"`, `\\` and `\uXXXX` (any scalar
// value), and the other short escapes of the same meaning everywhere.
bool Parser::escape(std::string& out) {
  if (end_ - at_ < 2) return false;
  const char kind = at_[1];
  at_ += 2;
  switch (kind) {
    case 't': out.push_back('\t'); return true;
    case 'r': out.push_back('\r'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case 'u': break;
    default: return false;
  }
  if (end_ - at_ < 4) return false;
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(at_[i]);
    if (digit < 0) return false;
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  at_ += 4;
  append_utf8(out, code);
  return true;
}

// One well-formed UTF-8 sequence of two to four bytes (no overlong forms,
// no surrogates, nothing above U+10FFFF) that is not a C1 control.
bool Parser::utf8_sequence() {
  const auto lead = static_cast<unsigned char>(*at_);
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (end_ - at_ < length) return false;
  for (int i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(at_[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return false;
  }
  at_ += length;
  return true;
}

// Tokens are a few bytes long, so a plain loop beats a call to memcmp.
bool Parser::consume(std::string_view token) {
  if (static_cast<std::size_t>(end_ - at_) < token.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (at_[i] != token[i]) return false;
  }
  at_ += token.size();
  return true;
}

// The line feed that ends a line; the last line may end with the text.
bool Parser::line_end() { return at_ == end_ || consume("\n"); }

void Parser::skip_blank_lines() {
  while (at_ != end_ && *at_ == '\n') ++at_;
}

}  // namespace

std::optional<Table> read_canonical(std::string_view document) { return Parser(document).document(); }

}  // namespace qtoml::internal
