// Sid parsing: any text either fails with the format error naming it, or
// gives a sid whose text is exactly the input and whose value fits its length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarn/sid.hpp"

namespace {

// Whether a sid of `length` characters can hold `value`.
bool fits(std::uint64_t value, std::size_t length) {
  std::uint64_t capacity = 1;
  for (std::size_t i = 0; i < length; ++i) capacity *= 36;
  return value < capacity;
}

void check_parse(std::string_view text) {
  auto sid = quarn::parse_sid(text);
  if (!sid) {
    if (sid.error().message() != "invalid sid format: " + std::string(text)) std::abort();
    return;
  }
  if (sid->length != text.size() || !fits(sid->value, sid->length)) std::abort();
  if (quarn::to_text(*sid) != text) std::abort();
  // The decoder behind the parser agrees on the value.
  auto decoded = quarn::decode_base36(text);
  if (!decoded || *decoded != sid->value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
