// The canonical-layout reader against the general TOML reader: whatever
// the canonical reader reads, the general reader must read to the identical
// table (floats compared by their bits). Each input is checked as it is
// and, when the general reader reads it, once more in the writer's layout,
// which is the form the canonical reader exists for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qtoml/internal/fast_reader.hpp"
#include "qtoml/internal/identical.hpp"
#include "qtoml/internal/toml_reader.hpp"
#include "qtoml/qtoml.hpp"

namespace {

using qtoml::internal::identical;

void check(std::string_view document) {
  const auto fast = qtoml::internal::read_canonical(document);
  if (!fast) return;
  const auto general = qtoml::internal::parse_toml(document, 1);
  if (!general || !identical(*fast, *general)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  check(document);
  if (const auto general = qtoml::internal::parse_toml(document, 1)) check(qtoml::write_document(*general));
  return 0;
}
