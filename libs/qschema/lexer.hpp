#pragma once
// Schema text → tokens with positions. Pure: no I/O, no global state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qschema/error.hpp"

namespace qschema {

enum class TokenKind : std::uint8_t {
  Identifier,      // payload: the name
  StringLiteral,   // payload: the decoded text
  IntegerLiteral,  // payload: std::int64_t
  FloatLiteral,    // payload: double
  True,
  False,
  Equals,
  Colon,
  QuestionMark,
  Pipe,
  Comma,
  Arrow,
  LeftBrace,
  RightBrace,
  LeftBracket,
  RightBracket,
  LeftParen,
  RightParen,
  At,
  Comment,  // payload: the text after '#', trimmed of white space
  EndOfInput,
};

// The name every "expected X, found Y" message uses: "identifier",
// "string literal", "'true'", "'->'", "end of input" and so on.
std::string_view display_name(TokenKind kind);

struct Token {
  TokenKind kind;
  std::variant<std::monostate, std::string, std::int64_t, double> value;
  std::uint32_t line;    // of the token's first character, from 1
  std::uint32_t column;  // in Unicode scalar values, from 1

  // The payload of an identifier, string literal or comment; empty otherwise.
  const std::string& text() const;

  bool operator==(const Token&) const = default;
};

// One line for listings and tests: "{line}:{column} {display name}", then a
// space and the payload for tokens that carry one. A string literal's text is
// shown quoted, with \\, \", \n, \r and \t escaped as in the source.
std::string describe_token(const Token& token);

// Lexes the whole text. The list always ends with one EndOfInput token at the
// position just past the text; the first error ends lexing.
std::expected<std::vector<Token>, SchemaError> tokenize(std::string_view text);

}  // namespace qschema
