#pragma once
// The records of a chat-completion exchange: what is sent and what comes back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/provider.hpp"

namespace ai {

struct TextPart {
  std::string text;
};
struct ImageUrlPart {
  std::string url;
};
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// Plain text, or a list of text and image parts.
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;

  static ChatMessage system(std::string text) { return {Role::System, std::move(text), std::nullopt}; }
  static ChatMessage user(std::string text) { return {Role::User, std::move(text), std::nullopt}; }
};

struct ImageConfig {
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> image_size;
};

struct ResponseFormat {
  std::string type;
};

// Written with its members in declaration order; absent members are left out.
struct ChatCompletionRequest {
  std::string model;  // the provider's name of the model
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<std::vector<std::string>> stop;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> modalities;
  std::optional<ImageConfig> image_config;
  std::optional<ResponseFormat> response_format;
};

struct ImageUrl {
  std::string url;
};

struct ImageContent {
  std::string type;
  ImageUrl image_url;
};

struct ResponseMessage {
  std::optional<Role> role;
  std::string content;  // empty when the provider sent none or null
  std::optional<std::string> reasoning;
  std::optional<std::vector<ImageContent>> images;
};

struct Choice {
  std::uint32_t index = 0;
  std::optional<ResponseMessage> message;
  std::optional<ResponseMessage> delta;
  std::optional<std::string> finish_reason;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<double> cost;  // USD, when the provider prices the call itself
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

}  // namespace ai
