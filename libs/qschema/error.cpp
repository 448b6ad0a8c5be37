/*
 * Builds schema errors and turns them into text. Each factory stores its kind, its position and
 * one piece of text in `detail`, and only unexpected_token also fills `found`. The context starts
 * out unset, and message() adds it after the position and the wording from kind_text().
 */
#include "qschema/error.hpp"

#include <utility>

#include "qschema/internal/utf8.hpp"

namespace qschema {

SchemaError SchemaError::unexpected_char(std::uint32_t line, std::uint32_t column, char32_t c) {
  // The initializers follow the declaration order of the fields, so reordering the struct would
  // change what each factory stores.
  return {Kind::UnexpectedChar, line, column, internal::encode_utf8(c), {}, std::nullopt};
}

SchemaError SchemaError::unexpected_token(std::uint32_t line, std::uint32_t column, std::string expected,
                                          std::string found) {
  return {Kind::UnexpectedToken, line, column, std::move(expected), std::move(found), std::nullopt};
}

SchemaError SchemaError::invalid_literal(std::uint32_t line, std::uint32_t column, std::string text) {
  return {Kind::InvalidLiteral, line, column, std::move(text), {}, std::nullopt};
}

SchemaError SchemaError::duplicate_definition(std::uint32_t line, std::uint32_t column, std::string name) {
  return {Kind::DuplicateDefinition, line, column, std::move(name), {}, std::nullopt};
}

SchemaError SchemaError::invalid_type_name(std::uint32_t line, std::uint32_t column, std::string text) {
  return {Kind::InvalidTypeName, line, column, std::move(text), {}, std::nullopt};
}

SchemaError SchemaError::nesting_too_deep(std::uint32_t line, std::uint32_t column, std::uint32_t limit) {
  return {Kind::NestingTooDeep, line, column, std::to_string(limit), {}, std::nullopt};
}

// A kind added without a case of its own would fall through to the invalid type name wording at
// the end.
std::string SchemaError::kind_text() const {
  switch (kind) {
    case Kind::UnexpectedChar: return "unexpected character '" + detail + "'";
    case Kind::UnexpectedToken: return "expected " + detail + ", found " + found;
    case Kind::InvalidLiteral: return "invalid literal: " + detail;
    case Kind::DuplicateDefinition: return "duplicate definition of '" + detail + "'";
    case Kind::NestingTooDeep: return "type nesting deeper than " + detail + " levels";
    case Kind::InvalidTypeName: break;
  }
  return "invalid type name '" + detail + "'";
}

std::string SchemaError::message() const {
  std::string text = std::to_string(line) + ":" + std::to_string(column) + ": " + kind_text();
  if (context) text += " (" + *context + ")";
  return text;
}

}  // namespace qschema
