// The name rule: whatever a client sends, the cleaned name is 1 to 100
// scalar values of valid UTF-8, each a letter or digit, a space, '-' or
// '_', without a space at the start (nor at the end unless the cut made
// it), and a cleaned name without runs of spaces or a trailing space is a
// fixed point of the rule.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"

namespace {

bool allowed(UChar32 c) {
  if (c == U' ' || c == U'-' || c == U'_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The scalar values of `text`, or nothing when it is not valid UTF-8.
std::optional<std::vector<UChar32>> scalars(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Reports the broken property with the cleaned bytes, then stops the run.
[[noreturn]] void fail(const char* property, const std::string& cleaned) {
  std::fprintf(stderr, "clean_name: %s; cleaned bytes:", property);
  for (unsigned char c : cleaned) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void check_cleaned(const std::string& cleaned) {
  auto chars = scalars(cleaned);
  if (!chars) fail("not valid UTF-8", cleaned);
  if (chars->empty() || chars->size() > 100) fail("not 1 to 100 scalar values", cleaned);
  for (UChar32 c : *chars) {
    if (!allowed(c)) fail("a character the rule replaces", cleaned);
  }
  if (chars->front() == U' ') fail("leading space", cleaned);
  if (chars->back() == U' ' && chars->size() != 100) fail("trailing space without a cut", cleaned);
  const bool settled = cleaned.find("  ") == std::string::npos && chars->back() != U' ';
  if (settled && zorv_voice::clean_name(cleaned) != cleaned) fail("settled name changed by the rule", cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_cleaned(zorv_voice::clean_name(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
