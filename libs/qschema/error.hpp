#pragma once
// The one error type of the schema language: a failure of lexing or parsing,
// with the position of the character or token where it was found.

#include <cstdint>
#include <optional>
#include <string>

namespace qschema {

struct SchemaError {
  enum class Kind {
    UnexpectedChar,       // detail: the character, as UTF-8
    UnexpectedToken,      // detail: what was expected; found: what was there
    InvalidLiteral,       // detail: why the literal is invalid
    DuplicateDefinition,  // detail: the name defined twice
    InvalidTypeName,      // detail: the offending text
    NestingTooDeep,       // detail: the deepest nesting allowed, in decimal
  };
  Kind kind;
  std::uint32_t line = 0;    // counted from 1
  std::uint32_t column = 0;  // counted from 1, in Unicode scalar values
  std::string detail;
  std::string found;                   // UnexpectedToken only
  std::optional<std::string> context;  // appended in parentheses when present

  static SchemaError unexpected_char(std::uint32_t line, std::uint32_t column, char32_t c);
  static SchemaError unexpected_token(std::uint32_t line, std::uint32_t column, std::string expected,
                                      std::string found);
  static SchemaError invalid_literal(std::uint32_t line, std::uint32_t column, std::string text);
  static SchemaError duplicate_definition(std::uint32_t line, std::uint32_t column, std::string name);
  static SchemaError invalid_type_name(std::uint32_t line, std::uint32_t column, std::string text);
  static SchemaError nesting_too_deep(std::uint32_t line, std::uint32_t column, std::uint32_t limit);

  // "unexpected character 'c'", "expected X, found Y", "invalid literal: …",
  // "duplicate definition of 'N'", "invalid type name 'T'",
  // "type nesting deeper than N levels".
  std::string kind_text() const;

  // "{line}:{column}: {kind text}", then " ({context})" when a context is set.
  std::string message() const;

  bool operator==(const SchemaError&) const = default;
};

}  // namespace qschema
