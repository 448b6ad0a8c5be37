#pragma once
// UTF-8 checks on byte strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace ai::internal {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// The first `max_chars` characters (code points) of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace ai::internal
