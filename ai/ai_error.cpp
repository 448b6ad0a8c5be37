/*
 * Builds the error values of AI calls and turns them into readable text. Each factory stores the
 * facts of its kind and leaves the other members at their defaults; message() then switches on the
 * kind and formats what that kind carries. When a chat has tried its routes and all failed, the
 * text of each single failure comes back in a ProviderFailure pair and is quoted inside the text
 * for the whole.
 */
#include "ai/ai_error.hpp"

#include <fmt/format.h>

namespace ai {

namespace {

// A text in double quotes with backslash escapes for the quote, the
// backslash and control characters (C0, DEL and the C1 range U+0080 to
// U+009F, which terminals also obey), as the failure list shows it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Compared as unsigned: where char is signed, a byte such as 0xc3 would be negative, count as
    // below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // U+0080..U+009F, two bytes in UTF-8.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(text[++i])));
        } else {
          // Bytes of longer characters pass unchanged: é (c3 a9) comes through here twice, once
          // per byte.
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// No failures give "[]"; the pairs keep the order in which the routes were tried.
std::string failure_list(const std::vector<ProviderFailure>& failures) {
  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", display_name(failures[i].first), quoted(failures[i].second));
  }
  out += ']';
  return out;
}

}  // namespace

AiError AiError::request_failed(std::string text) {
  return {.kind = Kind::RequestFailed, .detail = std::move(text)};
}
AiError AiError::bad_response(std::string text) {
  return {.kind = Kind::BadResponse, .detail = std::move(text)};
}
// `status` is kept for the caller; message() does not print it. It is empty when the error object
// came with an HTTP status below 400.
AiError AiError::api_error(Provider provider, std::optional<int> status, std::string message) {
  return {.kind = Kind::ApiError, .detail = std::move(message), .provider = provider, .status = status};
}
AiError AiError::timed_out(std::uint64_t seconds) { return {.kind = Kind::TimedOut, .seconds = seconds}; }
AiError AiError::rate_limited(Provider provider) { return {.kind = Kind::RateLimited, .provider = provider}; }
AiError AiError::empty_response(Provider provider) {
  return {.kind = Kind::EmptyResponse, .provider = provider};
}
AiError AiError::all_providers_failed(std::vector<ProviderFailure> failures) {
  return {.kind = Kind::AllProvidersFailed, .failures = std::move(failures)};
}
AiError AiError::model_not_available(std::string model_display_name) {
  return {.kind = Kind::ModelNotAvailable, .detail = std::move(model_display_name)};
}
AiError AiError::cancelled() { return {.kind = Kind::Cancelled}; }

// `detail` goes in as it was received; escaping happens in failure_list.
std::string AiError::message() const {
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
    case Kind::ModelNotAvailable:
      return fmt::format("Model {} not available on any configured provider", detail);
    case Kind::Cancelled: return "Request cancelled";
  }
  // Reached when `kind` holds a value that no case names. Without a default case, compilers can
  // warn about an enumerator left out above.
  return "unknown AI error";
}

}  // namespace ai
