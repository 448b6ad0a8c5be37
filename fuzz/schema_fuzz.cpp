// The schema lexer and parser on any text: no crash, no unbounded recursion;
// a token list ends with exactly one end-of-input token, positions count
// from 1 and never go backwards; every error message leads with its
// position; parsing the whole source agrees with lexing and parsing its body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qschema/lexer.hpp"
#include "qschema/schema.hpp"

namespace {

void check_error(const qschema::SchemaError& error) {
  if (error.line == 0 || error.column == 0) std::abort();
  const std::string position = std::to_string(error.line) + ":" + std::to_string(error.column) + ": ";
  if (error.message() != position + error.kind_text()) std::abort();
}

void check_tokens(const std::vector<qschema::Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != qschema::TokenKind::EndOfInput) std::abort();
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& token = tokens[i];
    if (token.kind == qschema::TokenKind::EndOfInput && i + 1 != tokens.size()) std::abort();
    if (token.line < line || (token.line == line && token.column < column) || token.column == 0) std::abort();
    line = token.line;
    column = token.column;
    if (qschema::describe_token(token).empty()) std::abort();
  }
}

// The outcome of lexing and parsing `body` by hand, as parse_schema does it.
std::expected<qschema::Schema, qschema::SchemaError> lex_and_parse(std::string_view body) {
  auto tokens = qschema::tokenize(body);
  if (!tokens) {
    check_error(tokens.error());
    return std::unexpected(tokens.error());
  }
  check_tokens(*tokens);
  auto schema = qschema::parse_tokens(*tokens);
  if (!schema) check_error(schema.error());
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto parts = qschema::split_source(source);
  auto by_hand = lex_and_parse(parts.body);
  auto whole = qschema::parse_schema(source);
  if (whole.has_value() != by_hand.has_value()) std::abort();
  if (!whole) {
    if (!(whole.error() == by_hand.error())) std::abort();
    return 0;
  }
  if (whole->description != parts.description) std::abort();
  by_hand->description = parts.description;
  if (!(*whole == *by_hand)) std::abort();
  // A copy is deep and equal.
  const qschema::Schema copy = *whole;
  if (!(copy == *whole)) std::abort();
  return 0;
}
