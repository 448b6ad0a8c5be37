#pragma once
// A reader for documents in exactly the layout that write_document produces,
// several times faster than the general TOML reader. It understands only
// that layout: bare keys in strictly increasing order with `key = value`
// lines, the writer's string forms and escapes, decimal integers, the
// writer's float forms, booleans, inline arrays and tables, `[[a.b]]`
// sections of arrays of tables in canonical order, and empty lines. Where
// it returns a table, the general reader gives the same table for the same
// text; anything else (comments, other string or number forms, other
// spacing, a key out of order, deep nesting, a value it cannot represent
// exactly as the general reader would) makes it decline, and the caller
// must read the text with the general reader, which also gives every error.

#include <optional>
#include <string_view>

#include "qtoml/value.hpp"

namespace qtoml::internal {

// The table of a canonical document (the text after the "Q:\n" header), or
// nullopt when the document is not in a form this reader fully understands.
// Pure; safe to call from any thread.
std::optional<Table> read_canonical(std::string_view document);

}  // namespace qtoml::internal
