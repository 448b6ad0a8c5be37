#pragma once
// The AI client: the configured providers of one caller, and the chat call
// that asks them in a model's order of preference.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/chat.hpp"
#include "ai/provider.hpp"
#include "ai/usage_log.hpp"

namespace ai {

// One exchange with one provider: POSTs the request as indented JSON to
// <base URL without trailing slashes>/chat/completions and classifies the
// answer. Succeeds only with a response whose first choice has content.
// Blocks for up to config.timeout_secs.
std::expected<ChatCompletionResponse, AiError> send_chat(const ProviderConfig& config,
                                                         const ChatCompletionRequest& request);

// Why from_env leaves providers unconfigured that the environment names,
// one text per cause, naming the variable or the credential file (never a
// key or a URL): a key that cannot go into a request header (it holds a
// control character or white space), a credential file that is not a
// regular file of at most 64 KiB, a base-URL variable that is not an
// http:// or https:// URL. Reads the environment now.
std::vector<std::string> configuration_warnings();

// Owned by its caller, used from one thread at a time, dropped after use.
struct AiClient {
  std::map<Provider, ProviderConfig> providers;  // a provider is configured when it has an entry
  std::optional<float> temperature;              // copied into every request when present
  std::optional<std::uint32_t> max_tokens;       // copied into every request when present
  std::optional<std::string> context_name;       // copied into every usage row
  std::optional<std::string> context_path;       // copied into every usage row
  std::shared_ptr<UsageLog> usage_log;           // null: nothing is recorded

  // Reads the four API key variables now (every call; a credential file
  // only when it changed): each one set to non-empty UTF-8 without control
  // characters or white space configures its provider with a 120 s
  // time-out. A non-empty ZORV_<PROVIDER>_BASE_URL replaces that provider's
  // base URL when it starts with http:// or https://; any other value
  // leaves the provider unconfigured (configuration_warnings says so).
  // Never fails; a client without providers fails at chat time.
  static AiClient from_env();

  // Asks the model's configured providers in order until one answers with
  // content; records the call in the usage log when there is one. Never
  // waits or retries beyond one attempt per provider. Blocking.
  std::expected<ChatCompletionResponse, AiError> chat(const Model& model, std::vector<ChatMessage> messages) const;
};

}  // namespace ai
