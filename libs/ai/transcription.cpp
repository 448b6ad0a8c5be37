#include "ai/transcription.hpp"

#include <cstdlib>

#include "ai/internal/exchange.hpp"
#include "ai/internal/http_post.hpp"
#include "ai/internal/json_codec.hpp"
#include "ai/internal/redact.hpp"
#include "core/utf8.hpp"

namespace ai {

namespace {

constexpr std::size_t kBodyCap = 10 * 1024 * 1024;
constexpr std::size_t kErrorBodyChars = 500;

// The providers that transcribe, in the order they are asked, with their
// models in order of preference (the local server's comes from its variable).
struct TranscriptionProvider {
  Provider provider;
  std::vector<std::string_view> models;
};

const std::vector<TranscriptionProvider>& transcription_providers() {
  static const std::vector<TranscriptionProvider> all = {
      {Provider::Groq, {"whisper-large-v3-turbo", "whisper-large-v3"}},
      {Provider::DeepInfra, {"openai/whisper-large-v3-turbo"}},
      {Provider::OpenRouter, {"openai/whisper-large-v3"}},
  };
  return all;
}

constexpr std::string_view kLocalModelVariable = "ZORV_WHISPER_MODEL";
constexpr std::string_view kLocalDefaultModel = "whisper-1";

std::string endpoint(const ProviderConfig& config) {
  std::string base(config.base_url ? *config.base_url : default_base_url(config.provider));
  while (base.ends_with('/')) base.pop_back();
  return base + "/audio/transcriptions";
}

std::string local_model() {
  const char* value = std::getenv(std::string(kLocalModelVariable).c_str());
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(kLocalDefaultModel);
}

}  // namespace

std::expected<TranscriptionResult, AiError> send_transcription(const TranscriptionRoute& route,
                                                               const AudioUpload& upload,
                                                               const std::atomic<bool>* cancel) {
  const ProviderConfig& config = route.config;
  internal::HttpPost post{.url = endpoint(config),
                          .bearer_token = config.api_key,
                          .timeout_secs = config.timeout_secs,
                          .body_cap = kBodyCap,
                          .cancel = cancel};
  if (config.provider == Provider::OpenRouter) {
    auto body = internal::openrouter_transcription_body(route.model, upload);
    if (!body) return std::unexpected(AiError::request_failed("could not encode the request: " + body.error()));
    post.json_body = std::move(*body);
  } else {
    post.form.push_back(
        {.name = "file", .data = upload.data, .filename = upload.filename, .content_type = upload.content_type});
    post.form.push_back({.name = "model", .data = route.model});
    if (upload.language) post.form.push_back({.name = "language", .data = *upload.language});
    post.form.push_back({.name = "response_format", .data = "verbose_json"});
    post.form.push_back({.name = "timestamp_granularities[]", .data = "segment"});
  }
  // A provider's answer may echo the key (an error naming the key it
  // refused): no error text carries it.
  auto failed = [&](AiError error) {
    error.detail = internal::redact_credentials(error.detail, {config.api_key});
    return std::unexpected(std::move(error));
  };
  auto response = internal::http_post(post);
  if (!response) return failed(internal::transport_error(response.error(), config.timeout_secs));
  if (response->status >= 400) return failed(internal::error_status(config.provider, *response));
  auto parsed = internal::parse_transcription(response->body);
  if (!parsed) {
    if (auto message = internal::parse_api_error_message(response->body)) {
      return failed(AiError::api_error(config.provider, std::nullopt, std::move(*message)));
    }
    return failed(AiError::bad_response(std::string(core::utf8_prefix(response->body, kErrorBodyChars))));
  }
  parsed->provider = config.provider;
  parsed->model = route.model;
  return std::move(*parsed);
}

TranscriptionClient TranscriptionClient::from_env() {
  TranscriptionClient client;
  for (const TranscriptionProvider& entry : transcription_providers()) {
    auto key = internal::usable_key(key_variable(entry.provider));
    if (!key || !internal::key_fits_header(*key)) continue;
    auto url = internal::base_url_setting(entry.provider);
    if (!url) continue;
    for (std::string_view model : entry.models) {
      client.routes.push_back(
          {.config = {.api_key = *key, .base_url = *url, .timeout_secs = kTimeoutSecs, .provider = entry.provider},
           .model = std::string(model)});
    }
  }
  // The local server is used only when its variable names it.
  if (auto url = internal::base_url_setting(Provider::LocalWhisper); url && *url) {
    client.routes.push_back(
        {.config = {.base_url = **url, .timeout_secs = kTimeoutSecs, .provider = Provider::LocalWhisper},
         .model = local_model()});
  }
  return client;
}

TranscriptionClient TranscriptionClient::only(Provider provider) const {
  TranscriptionClient client;
  for (const TranscriptionRoute& route : routes) {
    if (route.config.provider == provider) client.routes.push_back(route);
  }
  return client;
}

std::expected<TranscriptionResult, AiError> TranscriptionClient::transcribe(const AudioUpload& upload,
                                                                            const std::atomic<bool>* cancel) const {
  if (routes.empty()) return std::unexpected(AiError::model_not_available("Whisper"));
  // No failure text carries any of the keys.
  std::vector<std::string> keys;
  for (const TranscriptionRoute& route : routes) keys.push_back(route.config.api_key);
  std::vector<ProviderFailure> failures;
  for (const TranscriptionRoute& route : routes) {
    if (cancel != nullptr && cancel->load()) return std::unexpected(AiError::cancelled());
    auto result = send_transcription(route, upload, cancel);
    if (result) return result;
    if (result.error().kind == AiError::Kind::Cancelled) return result;
    failures.emplace_back(route.config.provider,
                          internal::redact_credentials(route.model + ": " + result.error().message(), keys));
  }
  return std::unexpected(AiError::all_providers_failed(std::move(failures)));
}

}  // namespace ai
