/*
 * Turns schema text into a flat token list in one left-to-right pass, and renders tokens back to
 * text for listings and messages. tokenize runs a fresh Lexer, whose loop skips white space and
 * lets the start of the next token pick a sub-lexer. The sub-lexers share the read position and
 * leave it just past their token. The first failure goes up through TRY and replaces the tokens
 * read so far. Payloads are copied, so the tokens don't refer to the input text.
 */
#include "qschema/lexer.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "core/quote.hpp"
#include "core/result.hpp"
#include "qschema/internal/utf8.hpp"

namespace qschema {

namespace {

using internal::Decoded;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

// '-' has no entry because its meaning depends on the next byte, which next_token checks before
// asking here.
std::optional<TokenKind> punctuation_kind(char32_t c) {
  switch (c) {
    case '=': return TokenKind::Equals;
    case ':': return TokenKind::Colon;
    case '?': return TokenKind::QuestionMark;
    case '|': return TokenKind::Pipe;
    case ',': return TokenKind::Comma;
    case '{': return TokenKind::LeftBrace;
    case '}': return TokenKind::RightBrace;
    case '[': return TokenKind::LeftBracket;
    case ']': return TokenKind::RightBracket;
    case '(': return TokenKind::LeftParen;
    case ')': return TokenKind::RightParen;
    case '@': return TokenKind::At;
    default: return std::nullopt;
  }
}

// from_chars reports overflow, so 9223372036854775808 gives nullopt while -9223372036854775808
// still fits.
std::optional<std::int64_t> parse_integer(std::string_view source) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(source.data(), source.data() + source.size(), value);
  if (ec != std::errc{} || end != source.data() + source.size()) return std::nullopt;
  return value;
}

// Digits with one inner dot never fail to convert; a magnitude beyond the
// double range becomes an infinity and one below it a zero.
std::optional<double> parse_float(std::string_view source) {
  double value = 0;
  const auto [end, ec] = std::from_chars(source.data(), source.data() + source.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const bool negative = source.starts_with('-');
    // from_chars doesn't tell too big from too small, so the digits decide. 400 nines and ".5"
    // have a nonzero digit before the dot and become infinity; in 0.000…1 the first one comes
    // after it, which gives zero.
    const bool huge = source.find_first_of("123456789") < source.find('.');
    const double magnitude = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc{} || end != source.data() + source.size()) return std::nullopt;
  return value;
}

// One pass over the text; holds the read position and its line and column.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<std::vector<Token>, SchemaError> run() {
    std::vector<Token> tokens;
    while (pos_ < text_.size()) {
      const Decoded c = current();
      // A malformed byte must not be skipped here, so that next_token can report it.
      if (c.valid && internal::is_white_space(c.scalar)) {
        advance();
        continue;
      }
      tokens.push_back(TRY(next_token(c)));
    }
    tokens.push_back(Token{TokenKind::EndOfInput, {}, line_, column_});
    return tokens;
  }

 private:
  Decoded current() const { return internal::decode_utf8(text_, pos_); }
  // The '\0' past the end matches no digit, word character, '.' or '>', so look-ahead and scanning
  // loops stop there without a bounds check of their own.
  char byte_at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

  // Moves over one whole character, which must exist at pos_. "─" adds 3 to pos_, its size in
  // bytes, but 1 to column_.
  void advance() {
    const Decoded c = current();
    pos_ += c.size;
    if (c.scalar == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }

  // Reports at the current position, so call it before moving past the offending character.
  std::unexpected<SchemaError> literal_error(std::string text) const {
    return std::unexpected(SchemaError::invalid_literal(line_, column_, std::move(text)));
  }
  std::unexpected<SchemaError> char_error(char32_t c) const {
    return std::unexpected(SchemaError::unexpected_char(line_, column_, c));
  }

  // ASCII starts are picked from the raw byte, while punctuation and errors use the decoded
  // scalar, so an unexpected "é" is named whole. A '-' begins a number before a digit and an arrow
  // before '>'; otherwise it is an error.
  std::expected<Token, SchemaError> next_token(Decoded c) {
    const char first = text_[pos_];
    if (first == '#') return lex_comment();
    if (first == '"') return lex_string();
    if (is_digit(first) || (first == '-' && is_digit(byte_at(pos_ + 1)))) return lex_number();
    if (is_word_start(first)) return lex_word();
    const Token token{TokenKind::Arrow, {}, line_, column_};
    if (first == '-' && byte_at(pos_ + 1) == '>') {
      advance();
      advance();
      return token;
    }
    if (const auto kind = punctuation_kind(c.scalar)) {
      advance();
      return Token{*kind, {}, token.line, token.column};
    }
    return char_error(c.scalar);
  }

  std::expected<Token, SchemaError> lex_comment() {
    Token token{TokenKind::Comment, {}, line_, column_};
    advance();
    const std::size_t start = pos_;
    // A raw byte comparison is enough, since in UTF-8 the newline byte doesn't occur inside a
    // longer character. The newline is left for run() to skip.
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (!current().valid) return char_error(internal::kInvalidScalar);
      advance();
    }
    // Trimming also drops the '\r' of a CRLF line end.
    token.value = std::string(internal::trim(text_.substr(start, pos_ - start)));
    return token;
  }

  std::expected<Token, SchemaError> lex_string() {
    Token token{TokenKind::StringLiteral, {}, line_, column_};
    advance();
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) {
        // Points at the opening quote, unlike the other string errors, which point at the place
        // where reading stopped.
        return std::unexpected(SchemaError::invalid_literal(token.line, token.column, "unterminated string"));
      }
      const Decoded c = current();
      if (!c.valid) return char_error(c.scalar);
      if (c.scalar == '"') break;
      if (c.scalar == '\n') return literal_error("newline in string literal");
      if (c.scalar == '\\') {
        advance();
        out += TRY(lex_escape());
      } else {
        out.append(text_.substr(pos_, c.size));
      }
      // Consumes the plain character or the one after a backslash; lex_escape leaves that in place
      // so its errors point at it.
      advance();
    }
    advance();
    token.value = std::move(out);
    return token;
  }

  // At the character after a backslash; leaves it for the caller to consume.
  std::expected<char, SchemaError> lex_escape() const {
    if (pos_ >= text_.size()) return literal_error("unterminated escape sequence");
    const Decoded c = current();
    switch (c.scalar) {
      case '\\': return '\\';
      case '"': return '"';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return literal_error("invalid escape sequence '\\" + internal::encode_utf8(c.scalar) + "'");
    }
  }

  std::expected<Token, SchemaError> lex_number() {
    Token token{TokenKind::IntegerLiteral, {}, line_, column_};
    const std::size_t start = pos_;
    if (text_[pos_] == '-') advance();
    while (is_digit(byte_at(pos_))) advance();
    // A dot belongs to the number only with a digit after it: "1." gives the integer 1 and leaves
    // '.' for next_token to reject.
    if (byte_at(pos_) == '.' && is_digit(byte_at(pos_ + 1))) {
      token.kind = TokenKind::FloatLiteral;
      advance();
      while (is_digit(byte_at(pos_))) advance();
    }
    const std::string_view source = text_.substr(start, pos_ - start);
    const auto fail = [&](std::string_view what) {
      return std::unexpected(SchemaError::invalid_literal(
          token.line, token.column, "invalid " + std::string(what) + " '" + std::string(source) + "'"));
    };
    if (token.kind == TokenKind::FloatLiteral) {
      const auto value = parse_float(source);
      if (!value) return fail("float");
      token.value = *value;
    } else {
      const auto value = parse_integer(source);
      if (!value) return fail("integer");
      token.value = *value;
    }
    return token;
  }

  // Compares the whole word and its case, so "truex" and "True" are identifiers. Words such as
  // "service" also come out as identifiers, for the parser to recognise by their text.
  Token lex_word() {
    Token token{TokenKind::Identifier, {}, line_, column_};
    const std::size_t start = pos_;
    while (is_word_char(byte_at(pos_))) advance();
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word == "true") {
      token.kind = TokenKind::True;
    } else if (word == "false") {
      token.kind = TokenKind::False;
    } else {
      token.value = std::string(word);
    }
    return token;
  }

  std::string_view text_;
  // A byte offset, unlike column_, which counts characters.
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace

// EndOfInput leaves the switch for the final return, so a kind added without a case would also be
// called "end of input".
std::string_view display_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Identifier: return "identifier";
    case TokenKind::StringLiteral: return "string literal";
    case TokenKind::IntegerLiteral: return "integer literal";
    case TokenKind::FloatLiteral: return "float literal";
    case TokenKind::True: return "'true'";
    case TokenKind::False: return "'false'";
    case TokenKind::Equals: return "'='";
    case TokenKind::Colon: return "':'";
    case TokenKind::QuestionMark: return "'?'";
    case TokenKind::Pipe: return "'|'";
    case TokenKind::Comma: return "','";
    case TokenKind::Arrow: return "'->'";
    case TokenKind::LeftBrace: return "'{'";
    case TokenKind::RightBrace: return "'}'";
    case TokenKind::LeftBracket: return "'['";
    case TokenKind::RightBracket: return "']'";
    case TokenKind::LeftParen: return "'('";
    case TokenKind::RightParen: return "')'";
    case TokenKind::At: return "'@'";
    case TokenKind::Comment: return "comment";
    case TokenKind::EndOfInput: break;
  }
  return "end of input";
}

// Returns a reference into the token, so it lasts no longer than the token does. The static string
// gives kinds without text something to refer to.
const std::string& Token::text() const {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : empty;
}

namespace {

std::string payload_text(const Token& token) {
  if (const auto* integer = std::get_if<std::int64_t>(&token.value)) return std::to_string(*integer);
  if (const auto* number = std::get_if<double>(&token.value)) {
    char buffer[64];
    // Writes the shortest text that reads back as the same double, at most 24 characters, so the
    // buffer suffices. 2.0 prints as "2".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
    return std::string(buffer, result.ptr);
  }
  if (token.kind == TokenKind::StringLiteral) return core::quoted(token.text());
  return token.text();
}

}  // namespace

std::string describe_token(const Token& token) {
  std::string line = std::to_string(token.line) + ":" + std::to_string(token.column) + " ";
  line += display_name(token.kind);
  // Tests the payload and not the kind, so an empty comment still gets its space.
  if (!std::holds_alternative<std::monostate>(token.value)) line += " " + payload_text(token);
  return line;
}

std::expected<std::vector<Token>, SchemaError> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace qschema
