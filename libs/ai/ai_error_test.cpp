/*
 * Compares the exact text of message() for errors of each kind, built through the factories, in
 * one table of error and expected text.
 */
#include "ai/ai_error.hpp"

#include <gtest/gtest.h>

namespace ai {
namespace {

TEST(AiError, MessagesCarryTheirDetails) {
  const std::pair<AiError, std::string> cases[] = {
      {AiError::request_failed("Couldn't connect to server"), "HTTP request failed: Couldn't connect to server"},
      {AiError::bad_response("{oops"), "Failed to parse response: {oops"},
      {AiError::api_error(Provider::Groq, 401, "Invalid API key"), "API error from Groq: Invalid API key"},
      {AiError::api_error(Provider::DeepInfra, std::nullopt, "busy"), "API error from DeepInfra: busy"},
      {AiError::timed_out(120), "Request timed out after 120 seconds"},
      {AiError::rate_limited(Provider::SambaNova), "Rate limit exceeded for provider SambaNova"},
      {AiError::empty_response(Provider::OpenRouter),
       "Empty response from OpenRouter - no content returned (check API key and model availability)"},
      {AiError::model_not_available("DeepSeek V3"), "Model DeepSeek V3 not available on any configured provider"},
      {AiError::all_providers_failed({}), "All providers failed: []"},
      {AiError::cancelled(), "Request cancelled"},
      {AiError::all_providers_failed({{Provider::OpenRouter, "say \"no\" \\ then\n\tstop\x01"},
                                      {Provider::SambaNova, "API error from SambaNova: Invalid API key"}}),
       "All providers failed: [(OpenRouter, \"say \\\"no\\\" \\\\ then\\n\\tstop\\u{1}\"), "
       "(SambaNova, \"API error from SambaNova: Invalid API key\")]"},
      // C1 controls (U+0080..U+009F; U+009B introduces terminal sequences) are
      // escaped too; U+00A0 and other non-ASCII characters stay as they are.
      {AiError::all_providers_failed({{Provider::OpenRouter, "a\u0080b\u009b[2Jc\u009fd\u00a0\u00e9\u20ac"}}),
       "All providers failed: [(OpenRouter, \"a\\u{80}b\\u{9b}[2Jc\\u{9f}d\u00a0\u00e9\u20ac\")]"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace ai
