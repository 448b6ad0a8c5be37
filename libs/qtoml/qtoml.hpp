#pragma once
// Object text: the form in which every stored record exists outside memory.
// It is the three bytes "Q:\n" followed by a TOML document in one canonical
// layout, so that one record always gives the same bytes. Pure functions,
// no I/O, safe to call from any thread.

#include <expected>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "qtoml/codec.hpp"
#include "qtoml/error.hpp"
#include "qtoml/value.hpp"

namespace qtoml {

// The header every object text starts with.
inline constexpr std::string_view kHeader = "Q:\n";

// The table in the canonical layout: plain keys first, one `key = value`
// line each, then one `[[section]]` per table of each non-empty array of
// tables, every section preceded by one blank line (none when it is the
// first thing written). Cannot fail: the table holds only writable values.
std::string write_document(const Table& table);

// The header followed by write_document(table).
std::string write_object_text(const Table& table);

// Checks the header (InvalidFormat "QTOML data must start with 'Q:' prefix")
// and reads the rest as any valid TOML document (ParseError with the
// reader's message and position).
std::expected<Table, QtomlError> read_object_text(std::string_view text);

// The record's object text; fails only with SerializeError.
template <class R>
std::expected<std::string, QtomlError> to_qtoml(const R& record) {
  const Table table = TRY(Codec<R>::encode(record));
  return write_object_text(table);
}

// The record read from object text: unknown keys are ignored, missing
// optional keys take their defaults. Fails with InvalidFormat or ParseError.
template <class R>
std::expected<R, QtomlError> from_qtoml(std::string_view text) {
  const Table table = TRY(read_object_text(text));
  return Codec<R>::decode(table);
}

}  // namespace qtoml
