/*
 * Validates UTF-8 by looking up, for each lead byte, the sequence length and the allowed second
 * byte, then checking the remaining bytes. The counting and cutting functions skip that check and
 * only look for bytes that start a character, so they rely on text already known to be valid.
 */
#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace core {
namespace {

struct SequenceRule {
  std::size_t length;       // bytes in the sequence, 0 when the lead byte is invalid
  std::uint8_t second_min;  // allowed range of the second byte (excludes overlong forms and surrogates)
  std::uint8_t second_max;
};

// The cases for E0 and ED must come before the general three-byte range, which would accept their
// overlong forms and surrogates. Stray continuation bytes, C0, C1 and F5 upwards fall through to
// length 0.
SequenceRule rule_for(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t index = 0; index < size;) {
    if (bytes[index] < 0x80) {
      ++index;
      continue;
    }
    SequenceRule rule = rule_for(bytes[index]);
    std::size_t valid = rule.length == 0 ? 0 : 1;  // bytes of the sequence that fit so far
    if (valid == 1 && index + 1 < size && bytes[index + 1] >= rule.second_min && bytes[index + 1] <= rule.second_max) {
      valid = 2;
      while (valid < rule.length && index + valid < size && (bytes[index + valid] & 0xC0) == 0x80) ++valid;
    }
    if (valid != 0 && valid == rule.length) {
      index += valid;
      continue;
    }
    // E2 82 at the end of the text is incomplete, since a further byte could still finish it.
    if (valid != 0 && index + valid == size) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(index);
    }
    // E2 82 41 is reported as 2 bytes, the part that fitted; a bad lead byte counts as 1.
    std::size_t bad_length = valid == 0 ? 1 : valid;
    return "invalid utf-8 sequence of " + std::to_string(bad_length) + " bytes from index " + std::to_string(index);
  }
  return std::nullopt;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Cuts where character number max + 1 starts: "é!" with max 1 stops at index 2, after both
    // bytes of é. A max of 0 gives an empty view.
    if (count++ == max) return text.substr(0, i);
  }
  return text;
}

}  // namespace core
