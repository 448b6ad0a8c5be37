/*
 * Turns source text into a Schema: the source is split at its marker, the body goes through the
 * lexer and then the parser, and the description, which neither of them sees, is set on the
 * finished result. Both primitive name functions work from one table.
 */
#include "qschema/schema.hpp"

#include <array>

#include "core/result.hpp"
#include "qschema/internal/utf8.hpp"

namespace qschema {

namespace {

// Indexed by the enumerator's value, so the order must be that of PrimitiveType.
constexpr std::array<std::string_view, 18> kPrimitiveNames = {
    "bool", "u8",  "u16", "u32",   "u64",  "i8",        "i16",      "i32", "i64",
    "f32",  "f64", "str", "qtime", "qcur", "qlocation", "qaddress", "sid", "any",
};

}  // namespace

std::string_view primitive_name(PrimitiveType type) { return kPrimitiveNames.at(static_cast<std::size_t>(type)); }

std::optional<PrimitiveType> primitive_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPrimitiveNames.size(); ++i) {
    if (kPrimitiveNames[i] == name) return static_cast<PrimitiveType>(i);
  }
  return std::nullopt;
}

SourceParts split_source(std::string_view source) {
  const auto marker = source.find(kSchemaMarker);
  if (marker == std::string_view::npos) return {std::nullopt, source};
  // The search starts behind the marker, so the rest of its line belongs to neither part.
  const auto newline = source.find('\n', marker + kSchemaMarker.size());
  return {internal::trim_end(source.substr(0, marker)),
          newline == std::string_view::npos ? std::string_view{} : source.substr(newline + 1)};
}

std::expected<Schema, SchemaError> parse_schema(std::string_view source) {
  const SourceParts parts = split_source(source);
  const std::vector<Token> tokens = TRY(tokenize(parts.body));
  Schema schema = TRY(parse_tokens(tokens));
  if (parts.description) schema.description = std::string(*parts.description);
  return schema;
}

}  // namespace qschema
