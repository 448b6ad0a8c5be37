/*
 * Sends a chat to the first configured provider that answers it. from_env() collects the providers
 * with a usable key, and chat() walks the model's routes in order, skipping those without a
 * configuration. For each route send_chat() encodes the request, posts it and hands the response
 * to classify(), which decides between an answer and an AiError. A failed route is noted and the
 * next one tried, so the caller sees an error only when no route gave an answer.
 */
#include "ai/client.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include "ai/internal/credentials.hpp"
#include "ai/internal/http_post.hpp"
#include "ai/internal/json_codec.hpp"
#include "ai/internal/redact.hpp"
#include "ai/internal/utf8.hpp"
#include "core/utf8.hpp"

namespace ai {

namespace {

// Applies to the body after decompression, since that is what the write callback counts.
constexpr std::size_t kBodyCap = 10 * 1024 * 1024;
// Counted in characters, not bytes: 500 four-byte characters take 2000 bytes.
constexpr std::size_t kErrorBodyChars = 500;
// from_env() and unusable_keys() look at these providers and no others. The order in which chat()
// tries them comes from the model's routes instead.
constexpr std::array kAllProviders{Provider::Groq, Provider::OpenRouter, Provider::SambaNova, Provider::DeepInfra};

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> usable_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0' || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A provider key (its variable, else its credential file) when not empty
// and valid UTF-8.
std::optional<std::string> usable_key(std::string_view name) {
  // A variable that is set but empty yields an empty key here, so it switches the provider off
  // even when a credential file exists.
  auto key = internal::key_value(name);
  if (!key || key->empty() || !core::is_valid_utf8(*key)) return std::nullopt;
  return key;
}

// A value without one of the two schemes, compared in lower case, is ignored, and endpoint() falls
// back to the provider's default address.
std::optional<std::string> base_url_override(Provider provider) {
  auto url = usable_variable(base_url_variable(provider));
  if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return std::nullopt;
  return url;
}

std::string endpoint(const ProviderConfig& config) {
  // Trailing slashes are dropped before the path is added, so a base ending in "/v1//" gives
  // "/v1/chat/completions".
  std::string base(config.base_url ? *config.base_url : default_base_url(config.provider));
  while (base.ends_with('/')) base.pop_back();
  return base + "/chat/completions";
}

// A time-out is reported with the configured limit, not libcurl's text. One that strikes after the
// status line arrives here as BodyRead and so becomes a bad response.
AiError transport_error(const internal::HttpFailure& failure, std::uint64_t timeout_secs) {
  switch (failure.kind) {
    case internal::HttpFailure::Kind::TimedOut: return AiError::timed_out(timeout_secs);
    case internal::HttpFailure::Kind::BodyRead: return AiError::bad_response(failure.detail);
    case internal::HttpFailure::Kind::NoResponse: break;
  }
  return AiError::request_failed(failure.detail);
}

AiError error_status(Provider provider, const internal::HttpResponse& response) {
  int status = static_cast<int>(response.status);
  // Checked before the body is read, so a 429 is reported as a rate limit whatever message comes
  // with it.
  if (status == 429) return AiError::rate_limited(provider);
  if (auto message = internal::parse_api_error_message(response.body)) {
    return AiError::api_error(provider, status, std::move(*message));
  }
  // No error object in the body, for example a proxy's HTML page: its beginning is shown instead.
  std::string head = internal::utf8_prefix(response.body, kErrorBodyChars);
  return AiError::api_error(provider, status, "HTTP " + std::to_string(status) + ": " + head);
}

// Looks at the first choice alone. Reasoning without content also counts, so such an answer is not
// reported as empty.
bool has_content(const ChatCompletionResponse& response) {
  if (response.choices.empty() || !response.choices.front().message) return false;
  const ResponseMessage& message = *response.choices.front().message;
  return !message.content.empty() || (message.reasoning && !message.reasoning->empty());
}

std::expected<ChatCompletionResponse, AiError> classify(Provider provider, const internal::HttpResponse& response) {
  // Statuses below 400 go on to parsing, redirects included, because http_post does not follow
  // them.
  if (response.status >= 400) return std::unexpected(error_status(provider, response));
  auto parsed = internal::parse_chat_response(response.body);
  if (!parsed) {
    // Some errors come with a success status. The error object is looked for only once the body
    // has failed to parse as a chat response; the status stays empty, as it did not signal the
    // error.
    if (auto message = internal::parse_api_error_message(response.body)) {
      return std::unexpected(AiError::api_error(provider, std::nullopt, std::move(*message)));
    }
    return std::unexpected(AiError::bad_response(response.body));
  }
  if (!has_content(*parsed)) return std::unexpected(AiError::empty_response(provider));
  return std::move(*parsed);
}

// Uses the steady clock, so a change of the system time cannot make the result negative; parts of
// a millisecond are dropped.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::expected<ChatCompletionResponse, AiError> send_chat(const ProviderConfig& config,
                                                         const ChatCompletionRequest& request) {
  auto body = internal::request_body(request);
  // An encoding failure ends the call before anything is sent.
  if (!body) return std::unexpected(AiError::request_failed("could not encode the request: " + body.error()));
  internal::HttpPost post{.url = endpoint(config),
                          .bearer_token = config.api_key,
                          .json_body = std::move(*body),
                          .timeout_secs = config.timeout_secs,
                          .body_cap = kBodyCap};
  auto response = internal::http_post(post);
  if (!response) return std::unexpected(transport_error(response.error(), config.timeout_secs));
  return classify(config.provider, *response);
}

// Lists providers whose key is present but cannot go into a header. from_env() skips these
// silently, so this is how a caller can report them. An empty key or one that is not UTF-8 counts
// as absent and is not listed.
std::vector<Provider> unusable_keys() {
  std::vector<Provider> unusable;
  for (Provider provider : kAllProviders) {
    auto key = usable_key(key_variable(provider));
    if (key && !internal::key_fits_header(*key)) unusable.push_back(provider);
  }
  return unusable;
}

AiClient AiClient::from_env() {
  AiClient client;
  for (Provider provider : kAllProviders) {
    auto key = usable_key(key_variable(provider));
    // The key is checked here because request_headers() later pastes it into a header line as it
    // is.
    if (!key || !internal::key_fits_header(*key)) continue;
    client.providers.emplace(provider, ProviderConfig{.api_key = std::move(*key),
                                                      .base_url = base_url_override(provider),
                                                      .timeout_secs = 120,
                                                      .provider = provider});
  }
  return client;
}

std::expected<ChatCompletionResponse, AiError> AiClient::chat(const Model& model,
                                                              std::vector<ChatMessage> messages) const {
  // Built once for all routes; the loop changes just the model name, which differs by provider.
  ChatCompletionRequest request{
      .messages = std::move(messages), .temperature = temperature, .max_tokens = max_tokens, .stream = false};
  if (providers.empty()) return std::unexpected(AiError::model_not_available(std::string(model.display_name())));
  std::vector<ProviderFailure> failures;
  for (const ProviderModel& route : model.providers()) {
    auto config = providers.find(route.provider);
    if (config == providers.end()) continue;
    request.model = std::string(route.model_name);
    // Restarted for each route, so the recorded time leaves out earlier failed attempts.
    auto start = std::chrono::steady_clock::now();
    auto response = send_chat(config->second, request);
    if (response) {
      // Usage is recorded for the successful call alone.
      if (usage_log) {
        record_usage(*usage_log, {context_name, context_path}, model, route.provider, *response, elapsed_ms(start));
      }
      return response;
    }
    // Every kind of failure moves on to the next route, time-outs included: with three configured
    // routes of 120 seconds each, a call can last 360 seconds.
    failures.emplace_back(route.provider, response.error().message());
  }
  // A success returns from inside the loop, so an empty list means that no route had a configured
  // provider. A single failed route already counts as all providers failed.
  if (failures.empty()) return std::unexpected(AiError::model_not_available(std::string(model.display_name())));
  return std::unexpected(AiError::all_providers_failed(std::move(failures)));
}

}  // namespace ai
