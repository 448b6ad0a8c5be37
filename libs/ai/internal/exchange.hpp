#pragma once
// What the chat and transcription exchanges share: a provider's key and
// base URL as the environment gives them, and a failed or refused exchange
// turned into an AiError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/internal/http_post.hpp"
#include "ai/provider.hpp"

namespace ai::internal {

// A provider key (its variable, else its credential file) when not empty
// and valid UTF-8.
std::optional<std::string> usable_key(std::string_view name);

// The provider's base-URL variable: nothing when it is unset or empty (the
// default applies), the URL when it is an http:// or https:// URL in valid
// UTF-8, else the warning that refuses it. A refused variable leaves its
// provider unconfigured: whoever set it meant another server, so the
// request never goes to the public host instead.
std::expected<std::optional<std::string>, std::string> base_url_setting(Provider provider);

// A transfer that failed: timed out, cancelled, unreadable body, or no response.
AiError transport_error(const HttpFailure& failure, std::uint64_t timeout_secs);

// A response of status 400 or above: rate limited (429), else the
// provider's error message, else the status with the body's first 500
// characters.
AiError error_status(Provider provider, const HttpResponse& response);

}  // namespace ai::internal
