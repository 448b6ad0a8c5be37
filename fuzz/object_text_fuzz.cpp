// The object-text reader, for both stored record types. Reading must never
// crash; a text that reads must write, and what it writes must read back to
// the same record and write again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qtoml/qtoml.hpp"
#include "zorv_voice/records.hpp"

namespace {

template <class R>
void check_round_trip(std::string_view text) {
  auto record = qtoml::from_qtoml<R>(text);
  if (!record) {
    if (record.error().message().empty()) std::abort();
    return;
  }
  auto written = qtoml::to_qtoml(*record);
  if (!written) std::abort();
  auto reread = qtoml::from_qtoml<R>(*written);
  if (!reread || !(*reread == *record)) std::abort();
  auto rewritten = qtoml::to_qtoml(*reread);
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<zorv_voice::Topic>(text);
  check_round_trip<zorv_voice::Folder>(text);
  return 0;
}
