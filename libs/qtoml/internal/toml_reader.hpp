#pragma once
// The boundary to the TOML reader library: nothing it throws gets past here.

#include <expected>
#include <string_view>

#include "qtoml/error.hpp"
#include "qtoml/value.hpp"

namespace qtoml::internal {

// Parses a whole TOML document into the value model. A syntax error is a
// ParseError "{reader's description} at line {line}, column {column}", with
// the position counted in the document and shifted down by line_offset
// lines (the lines that precede the document in its file).
std::expected<Table, QtomlError> parse_toml(std::string_view document, unsigned line_offset);

}  // namespace qtoml::internal
