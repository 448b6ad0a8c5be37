// The canonical-layout reader against the general TOML reader: whatever
// the canonical reader reads, the general reader must read to the identical
// table (floats compared by their bits). Each input is checked as it is
// and, when the general reader reads it, once more in the writer's layout,
// which is the form the canonical reader exists for.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qtoml/internal/fast_reader.hpp"
#include "qtoml/internal/toml_reader.hpp"
#include "qtoml/qtoml.hpp"

namespace {

using qtoml::Array;
using qtoml::Table;
using qtoml::Value;

bool identical(const Value& a, const Value& b);

bool identical(const Table& a, const Table& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && identical(x.second, y.second); });
}

bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.get<double>()) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get<double>());
  }
  if (const Array* x = a.get<Array>()) {
    const Array& y = *b.get<Array>();
    return std::equal(x->begin(), x->end(), y.begin(), y.end(),
                      [](const Value& l, const Value& r) { return identical(l, r); });
  }
  if (const Table* x = a.get<Table>()) return identical(*x, *b.get<Table>());
  return a == b;
}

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
