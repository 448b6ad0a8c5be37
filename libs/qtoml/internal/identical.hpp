#pragma once
// Value equality for the tests and the fuzz target that compare the two
// readers: floats are compared by their bits, so that -0.0 and 0.0 differ
// and a NaN equals the same NaN. Header-only; not used by the readers.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "qtoml/qtoml.hpp"

namespace qtoml::internal {

inline bool identical(const Value& a, const Value& b);

inline bool identical(const Table& a, const Table& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && identical(x.second, y.second); });
}

inline bool identical(const Value& a, const Value& b) {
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

}  // namespace qtoml::internal
