#pragma once
// Cutting UTF-8 text short by characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace ai::internal {

// The first `max_chars` characters (code points) of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace ai::internal
