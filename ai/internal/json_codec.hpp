#pragma once
// JSON forms of the chat records. The only place that touches the JSON
// library; nothing here throws.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat.hpp"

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
