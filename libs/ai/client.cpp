/*
 * Configures providers from the environment and sends a chat to them one after another until one
 * answers with content. from_env and configuration_warnings walk the same providers with the same
 * key and URL checks, the first keeping what passes and the second describing refusals. chat takes
 * the model's routes in order and gives each configured one to send_chat, which encodes the
 * request, posts it and classifies the answer. Transport failures and HTTP error statuses both end
 * as an AiError, whose text chat collects when it moves on.
 */
#include "ai/client.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include "ai/internal/credentials.hpp"
#include "ai/internal/exchange.hpp"
#include "ai/internal/http_post.hpp"
#include "ai/internal/json_codec.hpp"
#include "ai/internal/redact.hpp"
#include "core/utf8.hpp"

namespace ai {

namespace internal {

namespace {

// Counted in characters, not bytes: 500 two-byte characters keep 1000 bytes of the body.
constexpr std::size_t kErrorBodyChars = 500;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// An unset, an empty and a non-UTF-8 key all give nullopt. Control characters and white space are
// not checked here, so callers must also ask key_fits_header before they use the key in a request.
std::optional<std::string> usable_key(std::string_view name) {
  auto key = internal::find_key(name).key;
  if (!key || key->empty() || !core::is_valid_utf8(*key)) return std::nullopt;
  return key;
}

// There are three outcomes: a URL to use, nullopt for an unset or empty variable (the default base
// URL applies), and an error text for a refused value. The text names the variable but leaves the
// value out.
std::expected<std::optional<std::string>, std::string> base_url_setting(Provider provider) {
  const std::string_view name = base_url_variable(provider);
  // getenv needs a terminated string, which a string_view does not promise, hence the copy of the
  // name.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string url(value);
  if (core::is_valid_utf8(url) &&
      (starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://"))) {
    return url;
  }
  return std::unexpected(std::string(name) + " is not an http:// or https:// URL: " +
                         std::string(display_name(provider)) + " is left unconfigured");
}

// The failure does not supply the time limit, so the caller passes the configured one; the
// TimedOut text shows that limit, not the time measured.
AiError transport_error(const HttpFailure& failure, std::uint64_t timeout_secs) {
  switch (failure.kind) {
    case HttpFailure::Kind::TimedOut: return AiError::timed_out(timeout_secs);
    case HttpFailure::Kind::BodyRead: return AiError::bad_response(failure.detail);
    case HttpFailure::Kind::Cancelled: return AiError::cancelled();
    case HttpFailure::Kind::NoResponse: break;
  }
  return AiError::request_failed(failure.detail);
}

AiError error_status(Provider provider, const HttpResponse& response) {
  int status = static_cast<int>(response.status);
  // Tested before the body is looked at, so a 429 is RateLimited even when its body carries an
  // error message.
  if (status == 429) return AiError::rate_limited(provider);
  if (auto message = parse_api_error_message(response.body)) {
    return AiError::api_error(provider, status, std::move(*message));
  }
  // Without a readable message the text falls back to the status and the start of the body, e.g.
  // "HTTP 404: not here".
  std::string head(core::utf8_prefix(response.body, kErrorBodyChars));
  return AiError::api_error(provider, status, "HTTP " + std::to_string(status) + ": " + head);
}

}  // namespace internal

namespace {

using internal::base_url_setting;
using internal::error_status;
using internal::transport_error;
using internal::usable_key;

// 10485760 bytes; a body one byte longer ends as BadResponse.
constexpr std::size_t kBodyCap = 10 * 1024 * 1024;
// The order in which providers are configured and warnings are listed. The order of attempts comes
// from the model's routes instead.
constexpr std::array kAllProviders{Provider::Groq, Provider::OpenRouter, Provider::SambaNova, Provider::DeepInfra};

std::string endpoint(const ProviderConfig& config) {
  std::string base(config.base_url ? *config.base_url : default_base_url(config.provider));
  while (base.ends_with('/')) base.pop_back();
  return base + "/chat/completions";
}

// Looks at the first choice alone. Reasoning without content counts as an answer; a delta or
// images alone do not.
bool has_content(const ChatCompletionResponse& response) {
  if (response.choices.empty() || !response.choices.front().message) return false;
  const ResponseMessage& message = *response.choices.front().message;
  return !message.content.empty() || (message.reasoning && !message.reasoning->empty());
}

std::expected<ChatCompletionResponse, AiError> classify(Provider provider, const internal::HttpResponse& response) {
  if (response.status >= 400) return std::unexpected(error_status(provider, response));
  auto parsed = internal::parse_chat_response(response.body);
  if (!parsed) {
    // A body that is no chat response may still be an error object sent with a status below 400.
    // It becomes an ApiError without a status, since a 200 would say nothing about the failure.
    if (auto message = internal::parse_api_error_message(response.body)) {
      return std::unexpected(AiError::api_error(provider, std::nullopt, std::move(*message)));
    }
    return std::unexpected(AiError::bad_response(response.body));
  }
  if (!has_content(*parsed)) return std::unexpected(AiError::empty_response(provider));
  return std::move(*parsed);
}

// The steady clock does not jump when the system time is set, so the difference cannot be
// negative; parts of a millisecond are cut off.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::expected<ChatCompletionResponse, AiError> send_chat(const ProviderConfig& config,
                                                         const ChatCompletionRequest& request) {
  auto body = internal::request_body(request);
  // Nothing has been sent at this point, yet the kind is RequestFailed, so chat treats it like any
  // other failed attempt.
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

std::vector<std::string> configuration_warnings() {
  std::vector<std::string> warnings;
  for (Provider provider : kAllProviders) {
    // Looked up directly because usable_key passes on the key alone and would drop the refused
    // credential file.
    const internal::KeyLookup lookup = internal::find_key(key_variable(provider));
    if (!lookup.refused.empty()) warnings.push_back(lookup.refused + ": no key is read from it");
    auto key = usable_key(key_variable(provider));
    if (key && !internal::key_fits_header(*key)) {
      warnings.push_back(std::string(key_variable(provider)) +
                         " is ignored: the key holds a control character or white space");
    }
    // Checked whether or not the provider has a key, so a bad URL is reported even when the key is
    // missing too.
    if (auto url = base_url_setting(provider); !url) warnings.push_back(std::move(url.error()));
  }
  return warnings;
}

AiClient AiClient::from_env() {
  AiClient client;
  for (Provider provider : kAllProviders) {
    auto key = usable_key(key_variable(provider));
    // Skipped silently; configuration_warnings repeats these checks to explain a refusal, so the
    // two must stay in step.
    if (!key || !internal::key_fits_header(*key)) continue;
    auto url = base_url_setting(provider);
    if (!url) continue;
    client.providers.emplace(
        provider,
        ProviderConfig{
            .api_key = std::move(*key), .base_url = std::move(*url), .timeout_secs = 120, .provider = provider});
  }
  return client;
}

std::expected<ChatCompletionResponse, AiError> AiClient::chat(const Model& model,
                                                              std::vector<ChatMessage> messages) const {
  // Built once and reused for each attempt; the loop fills in the model name, which differs from
  // provider to provider.
  ChatCompletionRequest request{
      .messages = std::move(messages), .temperature = temperature, .max_tokens = max_tokens, .stream = false};
  if (providers.empty()) return std::unexpected(AiError::model_not_available(std::string(model.display_name())));
  std::vector<ProviderFailure> failures;
  for (const ProviderModel& route : model.providers()) {
    auto config = providers.find(route.provider);
    // A route without configuration is not recorded as a failure, so an empty list after the loop
    // means that no provider was asked.
    if (config == providers.end()) continue;
    request.model = std::string(route.model_name);
    // Restarted for each attempt, so the usage row holds the time of the successful exchange
    // without the failed ones before it.
    auto start = std::chrono::steady_clock::now();
    auto response = send_chat(config->second, request);
    if (response) {
      if (usage_log) {
        record_usage(*usage_log, {context_name, context_path}, model, route.provider, *response, elapsed_ms(start));
      }
      return response;
    }
    // Any kind of error moves on to the next route. With time-outs of 120 s, two configured routes
    // can block for about 240 s.
    failures.emplace_back(route.provider, response.error().message());
  }
  if (failures.empty()) return std::unexpected(AiError::model_not_available(std::string(model.display_name())));
  return std::unexpected(AiError::all_providers_failed(std::move(failures)));
}

}  // namespace ai
