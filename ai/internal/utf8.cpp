#include "ai/internal/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace ai::internal {

namespace {

// Length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = sequence_length(bytes[i]);
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? bytes[i] : bytes[i] & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3fu);
    }
    if (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[end]));
    end += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, std::min(end, text.size())));
}

}  // namespace ai::internal
