#pragma once
// UTF-8 validation with a description of the first invalid sequence.

#include <optional>
#include <string>
#include <string_view>

namespace zorv_voice_server {

// Nothing when `text` is valid UTF-8; otherwise the first fault, as
// "invalid utf-8 sequence of 1 bytes from index 0" (a sequence that can
// never be valid, counted up to the byte that breaks it) or "incomplete
// utf-8 byte sequence from index 7" (a valid start cut off by the end).
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace zorv_voice_server
