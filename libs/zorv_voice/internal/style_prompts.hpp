#pragma once
// The prompts of a transformation.

#include <string>
#include <string_view>

namespace zorv_voice::internal {

// The output rule, two line feeds and the style's prompt. The style is
// matched after full Unicode lower-casing; unknown styles, the empty one
// included, get the general prompt.
std::string system_prompt(std::string_view style);

// The request to rewrite `content` (verbatim) into `style` (as given).
std::string user_prompt(std::string_view style, std::string_view content);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower(std::string_view text);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace zorv_voice::internal
