#pragma once
// UTF-8 decoding and the Unicode White_Space property, for the lexer and the
// source split. No allocation, no I/O.

#include <cstddef>
#include <string>
#include <string_view>

namespace qschema::internal {

// The replacement character, returned for a byte that does not start a
// well-formed UTF-8 sequence.
inline constexpr char32_t kInvalidScalar = 0xFFFD;

struct Decoded {
  char32_t scalar;   // kInvalidScalar when malformed
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the scalar value starting at text[pos]; pos < text.size().
// Overlong forms, surrogates and values past U+10FFFF are malformed.
Decoded decode_utf8(std::string_view text, std::size_t pos);

// The scalar value as UTF-8.
std::string encode_utf8(char32_t scalar);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at its end / at both ends.
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace qschema::internal
