#pragma once
// UTF-8 validation, shared by everything that takes text from outside:
// request bodies, stored files, environment variables, provider answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Nothing when `text` is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); otherwise the first fault, as
// "invalid utf-8 sequence of 1 bytes from index 0" (a sequence that can
// never be valid, counted up to the byte that breaks it) or "incomplete
// utf-8 byte sequence from index 7" (a valid start cut off by the end).
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

// The code points of valid UTF-8 text (its bytes that start one).
std::size_t code_points(std::string_view text);

// The first `max` code points of valid UTF-8 text (all of it when it has
// no more); never ends inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// The value of an environment variable; nothing when it is unset or not
// valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

}  // namespace core
