#include "qtoml/internal/toml_reader.hpp"
#include "qtoml/qtoml.hpp"

namespace qtoml {

std::expected<Table, QtomlError> read_object_text(std::string_view text) {
  if (!text.starts_with(kHeader)) {
    return std::unexpected(QtomlError::invalid_format("QTOML data must start with 'Q:' prefix"));
  }
  // Positions in messages count the header line, so they match the file.
  return internal::parse_toml(text.substr(kHeader.size()), 1);
}

}  // namespace qtoml
