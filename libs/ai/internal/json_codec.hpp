#pragma once
// JSON forms of the chat records. The only place that touches the JSON
// library; nothing here throws.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.hpp"
#include "ai/transcription.hpp"

namespace ai::internal {

// The request as indented JSON: two spaces per level, members in declaration
// order, absent members left out. Fails only when the encoder itself fails.
std::expected<std::string, std::string> request_body(const ChatCompletionRequest& request);

// The body as one chat-completion response with nothing but white space
// after it; nothing when it is not one.
std::optional<ChatCompletionResponse> parse_chat_response(std::string_view body);

// The "message" of an error object {"error": {"message": ...}}; nothing when
// the body is not one.
std::optional<std::string> parse_api_error_message(std::string_view body);

}  // namespace ai::internal

namespace ai::internal {

// A transcription answer: an object with a string "text", and optionally
// "language", "duration" and "segments" (objects with numbers "start" and
// "end" and a string "text"); other members are ignored. Nothing when the
// body is not one.
std::optional<TranscriptionResult> parse_transcription(std::string_view body);

// OpenRouter's request: {"model", "input_audio": {"data": <base64>,
// "format"}, "language"?}.
std::expected<std::string, std::string> openrouter_transcription_body(const std::string& model,
                                                                      const AudioUpload& upload);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace ai::internal
