#pragma once
// The failure of one exchange with a provider, or of a whole chat call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/provider.hpp"

namespace ai {

// One provider's failure inside AllProvidersFailed: the provider and the
// message() of its error.
using ProviderFailure = std::pair<Provider, std::string>;

struct AiError {
  enum class Kind {
    RequestFailed,       // no response: the HTTP client's error text
    BadResponse,         // a body that could not be read or understood
    ApiError,            // the provider answered with an error
    TimedOut,            // the overall request time-out ran out
    RateLimited,         // HTTP 429
    EmptyResponse,       // a response without any content
    AllProvidersFailed,  // every configured provider of the model failed
    ModelNotAvailable,   // no configured provider serves the model
    Cancelled,           // the caller's cancel flag stopped the exchange
  };
  Kind kind = Kind::RequestFailed;
  // RequestFailed / BadResponse: the text; ApiError: the provider's message;
  // ModelNotAvailable: the model's display name.
  std::string detail;
  Provider provider = Provider::OpenRouter;  // ApiError, RateLimited, EmptyResponse
  std::optional<int> status;                 // ApiError: the HTTP status, when there was one
  std::uint64_t seconds = 0;                 // TimedOut
  std::vector<ProviderFailure> failures;     // AllProvidersFailed, in the order of the attempts

  static AiError request_failed(std::string text);
  static AiError bad_response(std::string text);
  static AiError api_error(Provider provider, std::optional<int> status, std::string message);
  static AiError timed_out(std::uint64_t seconds);
  static AiError rate_limited(Provider provider);
  static AiError empty_response(Provider provider);
  static AiError all_providers_failed(std::vector<ProviderFailure> failures);
  static AiError model_not_available(std::string model_display_name);
  static AiError cancelled();

  // The text, e.g. "Rate limit exceeded for provider OpenRouter" or
  // "All providers failed: [(OpenRouter, \"...\"), (SambaNova, \"...\")]".
  std::string message() const;
};

}  // namespace ai
