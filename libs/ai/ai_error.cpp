/*
 * Builds AiError values and turns them into text for people. Each factory sets the kind and just
 * the fields that kind uses, leaving the rest at their defaults, and message() switches on the
 * kind to read the same fields back. A factory and its case in message() therefore have to change
 * together.
 */
#include "ai/ai_error.hpp"

#include <fmt/format.h>

#include "core/quote.hpp"

namespace ai {

namespace {

// The failures as a list of (provider, "reason") pairs, each reason quoted.
std::string failure_list(const std::vector<ProviderFailure>& failures) {
  // The separator goes in front of each entry but the first, so an empty list gives "[]" and two
  // entries give [(A, "x"), (B, "y")].
  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", display_name(failures[i].first), core::quoted(failures[i].second));
  }
  out += ']';
  return out;
}

}  // namespace

AiError AiError::request_failed(std::string text) { return {.kind = Kind::RequestFailed, .detail = std::move(text)}; }
AiError AiError::bad_response(std::string text) { return {.kind = Kind::BadResponse, .detail = std::move(text)}; }
AiError AiError::api_error(Provider provider, std::optional<int> status, std::string message) {
  // The status stays in its field and is not part of message(); a caller that wants it shown has
  // to put it into the text, as error_status does for bodies without a message.
  return {.kind = Kind::ApiError, .detail = std::move(message), .provider = provider, .status = status};
}
AiError AiError::timed_out(std::uint64_t seconds) { return {.kind = Kind::TimedOut, .seconds = seconds}; }
AiError AiError::rate_limited(Provider provider) { return {.kind = Kind::RateLimited, .provider = provider}; }
AiError AiError::empty_response(Provider provider) { return {.kind = Kind::EmptyResponse, .provider = provider}; }
AiError AiError::all_providers_failed(std::vector<ProviderFailure> failures) {
  return {.kind = Kind::AllProvidersFailed, .failures = std::move(failures)};
}
AiError AiError::model_not_available(std::string model_display_name) {
  return {.kind = Kind::ModelNotAvailable, .detail = std::move(model_display_name)};
}
AiError AiError::cancelled() { return {.kind = Kind::Cancelled}; }

std::string AiError::message() const {
  // The switch has no default, so compilers that check enum switches can point out a new kind
  // without a text.
  switch (kind) {
    case Kind::RequestFailed: return "HTTP request failed: " + detail;
    case Kind::BadResponse: return "Failed to parse response: " + detail;
    case Kind::ApiError: return fmt::format("API error from {}: {}", display_name(provider), detail);
    case Kind::TimedOut: return fmt::format("Request timed out after {} seconds", seconds);
    case Kind::RateLimited: return fmt::format("Rate limit exceeded for provider {}", display_name(provider));
    case Kind::EmptyResponse:
      return fmt::format("Empty response from {} - no content returned (check API key and model availability)",
                         display_name(provider));
    case Kind::AllProvidersFailed: return "All providers failed: " + failure_list(failures);
    case Kind::ModelNotAvailable: return fmt::format("Model {} not available on any configured provider", detail);
    case Kind::Cancelled: return "Request cancelled";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown AI error";
}

}  // namespace ai
