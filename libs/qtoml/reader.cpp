#include "qtoml/internal/fast_reader.hpp"
#include "qtoml/internal/toml_reader.hpp"
#include "qtoml/qtoml.hpp"

namespace qtoml {

std::expected<Table, QtomlError> read_object_text(std::string_view text) {
  if (!text.starts_with(kHeader)) {
    return std::unexpected(QtomlError::invalid_format("QTOML data must start with 'Q:' prefix"));
  }
  const std::string_view document = text.substr(kHeader.size());
  // Text in the writer's own layout reads without the general reader; it
  // gives the same table. Everything else, errors included, goes through it.
  if (std::optional<Table> table = internal::read_canonical(document)) return std::move(*table);
  // Positions in messages count the header line, so they match the file.
  return internal::parse_toml(document, 1);
}

}  // namespace qtoml
