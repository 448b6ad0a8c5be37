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

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[end]));
    end += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, std::min(end, text.size())));
}

}  // namespace ai::internal
