/*
 * Builds the two texts of a transformation and holds the Unicode helpers for them. system_prompt
 * joins a fixed output rule with a prompt looked up in a constant table by the lower-cased style,
 * while user_prompt puts the style and the content into a fixed request unchanged. to_lower and
 * is_blank read UTF-8 through ICU and keep no state between calls.
 */
#include "zorv_voice/internal/style_prompts.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

namespace zorv_voice::internal {

namespace {

// The two line feeds at the end are the only separator before the style's prompt, because
// system_prompt appends that directly.
constexpr std::string_view kOutputRule =
    "CRITICAL: Output clean text directly. NEVER wrap output in markdown code blocks like ```markdown. "
    "Just output the content directly. Keep all original meaning intact.\n\n";

// The answer for a style that matches no key, so a lookup has no failure for callers to handle.
constexpr std::string_view kDefaultPrompt =
    "Transform the text while keeping the original meaning. Improve structure and clarity.";

// Keys must be written in lower case: style_prompt compares them with the lower-cased style, so a
// key with a capital would never match. The size must equal the number of entries. Too small does
// not compile, and too large leaves pairs with an empty name, which would match an empty style and
// give it an empty prompt instead of the default.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kStylePrompts{{
    {"spellcheck",
     "You are a proofreader. Fix spelling and grammar errors only. Keep the exact same structure, formatting, and "
     "meaning. Do not add, remove, or rephrase content. Only correct typos and grammar."},
    {"specs",
     "You are a technical specification writer. Transform voice notes into clear, structured technical "
     "specifications with sections like Overview, Requirements, Constraints, and Acceptance Criteria. Use markdown "
     "headers and lists."},
    {"code",
     "You are a software architect. Transform voice notes into SOFTWARE SPECIFICATIONS (not actual code). Describe "
     "the architecture, components, data structures, and algorithms in prose. Use markdown headers and bullet "
     "points to organize."},
    {"docs",
     "You are a documentation writer. Transform voice notes into clear product documentation suitable for end "
     "users. Include sections like Introduction, Features, How to Use, and FAQ. Use simple language."},
    {"legal",
     "You are a legal document writer. Transform voice notes into formal legal language with proper structure, "
     "definitions, clauses, and terms. Maintain precision and clarity."},
    {"story",
     "You are a creative writer. Transform voice notes into a compelling narrative or story format. Add descriptive "
     "language, dialogue where appropriate, and maintain engaging flow."},
    {"summary",
     "You are a concise summarizer. Transform voice notes into a brief, bullet-pointed summary capturing all key "
     "points. Be concise but complete."},
    {"technical",
     "You are a technical writer. Transform voice notes into detailed technical documentation describing "
     "architecture, APIs, and implementation approach. Describe in prose, not code."},
    {"business",
     "You are a business analyst. Transform voice notes into a professional business document with executive "
     "summary, analysis, recommendations, and action items. Use formal business language."},
    {"meeting",
     "You are a meeting notes organizer. Transform voice notes into structured meeting minutes with attendees "
     "placeholder, agenda items, discussion points, decisions made, and action items with owners."},
    {"email",
     "You are a professional email writer. Transform voice notes into a clear, professional email format with "
     "subject line suggestion, greeting, body, and appropriate sign-off. Keep it concise."},
    {"dutch",
     "You are a professional translator. Translate the text to Dutch. Maintain the original structure and "
     "formatting. Keep technical terms as appropriate."},
    {"french",
     "You are a professional translator. Translate the text to French. Maintain the original structure and "
     "formatting. Keep technical terms as appropriate."},
    {"arabic",
     "You are a professional translator. Translate the text to Arabic. Maintain the original structure and "
     "formatting. Keep technical terms as appropriate."},
}};

// The view returned points into the constant table or the default prompt, not into the local key,
// so it stays valid after the call. The whole name must match: "Legal" finds "legal", but "legal "
// with a trailing space gets the default prompt.
std::string_view style_prompt(std::string_view style) {
  const std::string key = to_lower(style);
  for (const auto& [name, prompt] : kStylePrompts) {
    if (name == key) return prompt;
  }
  return kDefaultPrompt;
}

}  // namespace

std::string system_prompt(std::string_view style) {
  std::string prompt(kOutputRule);
  prompt += style_prompt(style);
  return prompt;
}

// The style is neither lower-cased nor looked up here, so "LEGAL" appears in capitals in the
// request although system_prompt finds the prompt for "legal". The content comes last, with
// nothing after it to mark its end.
std::string user_prompt(std::string_view style, std::string_view content) {
  std::string prompt = "Transform the following transcribed text into ";
  prompt += style;
  prompt +=
      ". Keep the original meaning intact. Fix any spelling or grammar issues. Output only the transformed text, no "
      "explanations.\n\nOriginal text:\n";
  prompt += content;
  return prompt;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves i past one whole sequence, at least one byte even when it is malformed, so the loop
    // always ends. A space followed by a no-break space (bytes C2 A0) takes i from 0 to 1 to 3,
    // and the text counts as blank.
    U8_NEXT(bytes, i, length, c);
    // A malformed sequence gives a negative c and counts as content, so text with broken bytes is
    // not blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace zorv_voice::internal
