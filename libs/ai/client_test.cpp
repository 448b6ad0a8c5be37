/*
 * Tests the client from the environment variables down to the bytes of the request, against local
 * fake providers that record requests and play back queued replies. ProviderEnv supplies the
 * variables and must exist before from_env or configuration_warnings reads them. The Chat tests
 * follow the choice of provider and the fallback, while the SendChat tests call one exchange
 * directly and check how its answer or failure is classified.
 */
#include "ai/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_provider.hpp"

namespace ai {
namespace {

using zorv_test::FakeProvider;
using zorv_test::FakeReply;
using zorv_test::ProviderEnv;

// A distinctive value, so that a search for it in an error text shows whether the key leaked.
constexpr const char* kKey = "sk-test-secret-1234";

// The user text holds quotes, a newline and a non-ASCII letter, so the expected body shows the
// first two escaped and the é written as it is.
std::vector<ChatMessage> two_messages() {
  return {ChatMessage::system("Be brief."), ChatMessage::user("Say \"hi\"\nnow é")};
}

// The provider is fixed to OpenRouter although the fake answers, which is why the expected errors
// name OpenRouter.
ProviderConfig config_for(const FakeProvider& fake, std::uint64_t timeout_secs = 10) {
  return {.api_key = kKey, .base_url = fake.base_url(), .timeout_secs = timeout_secs, .provider = Provider::OpenRouter};
}

// Leaves out the temperature and the token limit; the classification tests need just a request
// that can be encoded.
ChatCompletionRequest simple_request() {
  return {.model = "deepseek/deepseek-chat", .messages = two_messages(), .stream = false};
}

TEST(ChatRequest, SendsIndentedBodyAndHeadersToTheOverriddenBaseUrl) {
  FakeProvider fake;
  // The two extra slashes must vanish: the target expected below is /v1/chat/completions with
  // single slashes.
  ProviderEnv env({{"OPENROUTER_API_KEY", kKey}, {"ZORV_OPENROUTER_BASE_URL", fake.base_url() + "//"}});
  struct Case {
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    // The lines expected between the messages and "stream"; empty when neither option is set,
    // since absent members are not written.
    std::string options;
  };
  // 0.7f must come out as 0.7. Widened to double without rounding it would read 0.699999988.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {0.7f, 256, "  \"temperature\": 0.7,\n  \"max_tokens\": 256,\n"},
  };
  for (const Case& c : cases) {
    AiClient client = AiClient::from_env();
    client.temperature = c.temperature;
    client.max_tokens = c.max_tokens;
    // No reply was queued, so this relies on the fake's default answer having content.
    ASSERT_TRUE(client.chat(Model::deepseek_v3(), two_messages()).has_value());
  }
  auto requests = fake.requests();
  // ASSERT, because the loop below indexes two requests. They were sent one after the other, so
  // request i belongs to case i.
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // A substring check leaves room for other encodings that the HTTP client may offer beside
    // gzip.
    EXPECT_THAT(request.header("accept-encoding"), testing::HasSubstr("gzip"));
    // Compares the whole text, which fixes the member order and the indentation of two spaces, not
    // just the JSON values.
    EXPECT_EQ(request.body,
              "{\n"
              "  \"model\": \"deepseek/deepseek-chat\",\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"role\": \"system\",\n"
              "      \"content\": \"Be brief.\"\n"
              "    },\n"
              "    {\n"
              "      \"role\": \"user\",\n"
              "      \"content\": \"Say \\\"hi\\\"\\nnow é\"\n"
              "    }\n"
              "  ],\n" +
                  cases[i].options +
                  "  \"stream\": false\n"
                  "}");
  }
}

// An empty key and one that is not UTF-8 count as not set, and neither stops the other providers
// from being configured.
TEST(FromEnv, ConfiguresProvidersWithUsableKeys) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Provider> configured;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"GROQ_API_KEY", "g"}, {"DEEPINFRA_API_KEY", "d"}}, {Provider::Groq, Provider::DeepInfra}},
      {{{"OPENROUTER_API_KEY", ""}, {"SAMBANOVA_API_KEY", "s"}}, {Provider::SambaNova}},
      {{{"OPENROUTER_API_KEY", "\xff\xfe"}}, {}},
      {{{"OPENROUTER_API_KEY", "o"}, {"SAMBANOVA_API_KEY", "s"}}, {Provider::OpenRouter, Provider::SambaNova}},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from its own variables.
    ProviderEnv env(c.env);
    AiClient client = AiClient::from_env();
    std::vector<Provider> configured;
    // A map is walked in key order, so the expected lists must follow the order of the Provider
    // enumerators, not that of the variables.
    for (const auto& [provider, config] : client.providers) {
      configured.push_back(provider);
      EXPECT_EQ(config.provider, provider);
      EXPECT_EQ(config.timeout_secs, 120u);
      EXPECT_EQ(config.base_url, std::nullopt);
    }
    EXPECT_EQ(configured, c.configured);
    // from_env leaves these settings empty for the caller to fill in.
    EXPECT_FALSE(client.temperature || client.max_tokens || client.context_name || client.usage_log);
  }
}

// A base-URL variable that is not an http(s) URL leaves its provider
// unconfigured, with a warning naming the variable (and not the value): the
// call never goes to the public host instead.
TEST(FromEnv, TakesOnlyHttpBaseUrlOverridesAndRefusesTheRest) {
  // The same text is expected for each refused value, which also shows that the value itself is
  // not repeated in it.
  const std::string refused =
      "ZORV_SAMBANOVA_BASE_URL is not an http:// or https:// URL: SambaNova is left unconfigured";
  const struct {
    std::string value;
    bool configured;
    // Compared only for configured rows. There nullopt stands for the default base URL, and a
    // given URL is kept as written, with its trailing slash and upper-case scheme.
    std::optional<std::string> base_url;
  } cases[] = {
      {"http://127.0.0.1:9/v1", true, "http://127.0.0.1:9/v1"},
      {"https://gateway.internal/api/", true, "https://gateway.internal/api/"},
      {"HTTPS://gateway.internal/api", true, "HTTPS://gateway.internal/api"},
      {"", true, std::nullopt},  // set but empty: the public API
      {"file:///etc/passwd", false, std::nullopt},
      {"localhost:8080/v1", false, std::nullopt},
      {"ftp://gateway.internal/", false, std::nullopt},
      {" http://127.0.0.1:9/v1", false, std::nullopt},
      {"http://\xff", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ProviderEnv env({{"SAMBANOVA_API_KEY", "s"}, {"ZORV_SAMBANOVA_BASE_URL", c.value}});
    const AiClient client = AiClient::from_env();
    // ASSERT, because at() below throws when the provider has no entry.
    ASSERT_EQ(client.providers.contains(Provider::SambaNova), c.configured) << c.value;
    if (c.configured) {
      EXPECT_EQ(client.providers.at(Provider::SambaNova).base_url, c.base_url) << c.value;
    }
    // An accepted value must give no warning at all, and a refused one exactly one.
    const std::vector<std::string> expected = c.configured ? std::vector<std::string>{} : std::vector{refused};
    EXPECT_EQ(configuration_warnings(), expected) << c.value;
    if (!c.configured) {
      // SambaNova holds the only key set here, so refusing its URL leaves the client without
      // providers.
      EXPECT_EQ(client.chat(Model::deepseek_v3(), two_messages()).error().message(),
                "Model DeepSeek V3 not available on any configured provider");
    }
  }
}

// Reaches the same error in two ways: with no provider configured, and with Groq and DeepInfra
// configured, neither of which is among the model's routes.
TEST(Chat, WithoutAServingProviderFailsWithoutARequest) {
  FakeProvider fake;
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {},
      {{"GROQ_API_KEY", "g"},
       {"DEEPINFRA_API_KEY", "d"},
       {"ZORV_GROQ_BASE_URL", fake.base_url()},
       {"ZORV_DEEPINFRA_BASE_URL", fake.base_url()}},
  };
  for (const auto& values : cases) {
    ProviderEnv env(values);
    auto result = AiClient::from_env().chat(Model::deepseek_v3(), two_messages());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Model DeepSeek V3 not available on any configured provider");
  }
  // Both base URLs of the second case point at this fake, so a request sent by mistake would show
  // up here.
  EXPECT_TRUE(fake.requests().empty());
}

// The request counts matter as much as the result: they show whether the second provider was asked
// or left alone.
struct FallbackCase {
  std::string name;
  std::vector<FakeReply> openrouter;  // empty: OpenRouter not configured
  std::vector<FakeReply> sambanova;
  std::string error;  // empty: success
  std::size_t openrouter_requests;
  std::size_t sambanova_requests;
};

// OpenRouter comes first for this model. When it answers, SambaNova gets 0 requests; after a 429
// each gets 1, which also shows that the rate-limited provider is not tried again.
TEST(Chat, FallsBackAcrossProvidersInTheModelsOrder) {
  const std::string invalid_key = R"({"error":{"message":"Invalid API key","type":"auth"}})";
  const FallbackCase cases[] = {
      {"openrouter answers", {FakeProvider::completion("a")}, {FakeProvider::completion("b")}, "", 1, 0},
      {"rate limit falls back", {{.status = 429, .body = "slow down"}}, {FakeProvider::completion("b")}, "", 1, 1},
      {"only sambanova", {}, {FakeProvider::completion("b")}, "", 0, 1},
      {"both fail",
       {{.status = 429}},
       {{.status = 401, .body = invalid_key}},
       "All providers failed: [(OpenRouter, \"Rate limit exceeded for provider OpenRouter\"), "
       "(SambaNova, \"API error from SambaNova: Invalid API key\")]",
       1,
       1},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so the counts start at zero and no queued reply is left over from
    // the case before.
    FakeProvider openrouter;
    FakeProvider sambanova;
    for (const auto& reply : c.openrouter) openrouter.push(reply);
    for (const auto& reply : c.sambanova) sambanova.push(reply);
    // OpenRouter's base URL is set even when its key is not. A URL alone does not configure a
    // provider, so "only sambanova" expects no request there.
    std::vector<std::pair<std::string, std::string>> values = {{"SAMBANOVA_API_KEY", "s-key"},
                                                               {"ZORV_SAMBANOVA_BASE_URL", sambanova.base_url()},
                                                               {"ZORV_OPENROUTER_BASE_URL", openrouter.base_url()}};
    if (!c.openrouter.empty()) values.emplace_back("OPENROUTER_API_KEY", "o-key");
    ProviderEnv env(values);
    auto result = AiClient::from_env().chat(Model::deepseek_v3(), two_messages());
    EXPECT_EQ(result ? "" : result.error().message(), c.error);
    ASSERT_EQ(openrouter.requests().size(), c.openrouter_requests);
    ASSERT_EQ(sambanova.requests().size(), c.sambanova_requests);
    // The count guards the index: with no request there is no element 0 to look at.
    if (c.openrouter_requests) {
      EXPECT_THAT(openrouter.requests()[0].body, testing::HasSubstr("deepseek/deepseek-chat"));
    }
    if (c.sambanova_requests) {
      // Each provider has its own name for the same model, so the name must change between the two
      // attempts.
      EXPECT_THAT(sambanova.requests()[0].body, testing::HasSubstr(R"("DeepSeek-V3")"));
    }
  }
}

// Each row pairs one reply with the full error text. The statuses from 400 up take their text from
// the error message or the start of the body; the 200 rows fail on parsing, on missing content, on
// encoding or on size.
TEST(SendChat, ClassifiesFailedExchanges) {
  std::string html = "<html>";
  // Makes 6 + 1994 = 2000 characters, well over the 500 that an error text keeps.
  for (int i = 0; i < 1994; ++i) html += "é";
  // The first 500 characters are the 6 of the tag and 494 times é. At two bytes each that is 6 +
  // 988 = 994 bytes, so a cut counted in bytes would fail here.
  const std::string expected_head = html.substr(0, 6 + 494 * 2);
  // Lacks the id, so it must fail as unreadable. The row with an id and the same empty choices is
  // an empty response instead.
  const std::string no_id = R"({"object":"chat.completion","created":1,"model":"m","choices":[]})";
  // Valid by itself; with text after it the whole body is refused.
  const std::string message_body = FakeProvider::completion_body(R"("content":"x")");
  const std::pair<FakeReply, std::string> cases[] = {
      {{.status = 429, .body = R"({"error":{"message":"ignored"}})"}, "Rate limit exceeded for provider OpenRouter"},
      {{.status = 401, .body = R"({"error":{"message":"Invalid API key","type":"auth","code":401}})"},
       "API error from OpenRouter: Invalid API key"},
      {{.status = 502, .body = html, .content_type = "text/html"},
       "API error from OpenRouter: HTTP 502: " + expected_head},
      {{.status = 404, .body = "not here"}, "API error from OpenRouter: HTTP 404: not here"},
      {{.status = 200, .body = "<html>oops</html>"}, "Failed to parse response: <html>oops</html>"},
      {{.status = 200, .body = R"({"error":{"message":"model overloaded"}})"},
       "API error from OpenRouter: model overloaded"},
      {{.status = 200, .body = no_id}, "Failed to parse response: " + no_id},
      {{.status = 200, .body = message_body + " trailing"}, "Failed to parse response: " + message_body + " trailing"},
      {{.status = 200, .body = FakeProvider::completion_body(R"("role":"robot","content":"x")")},
       "Failed to parse response: " + FakeProvider::completion_body(R"("role":"robot","content":"x")")},
      {{.status = 200, .body = R"({"id":"1","object":"o","created":1,"model":"m","choices":[]})"},
       "Empty response from OpenRouter - no content returned (check API key and model availability)"},
      {{.status = 200, .body = FakeProvider::completion_body(R"("content":null)")},
       "Empty response from OpenRouter - no content returned (check API key and model availability)"},
      {{.status = 200, .body = FakeProvider::completion_body(R"("content":"","reasoning":"")")},
       "Empty response from OpenRouter - no content returned (check API key and model availability)"},
      {{.status = 200, .body = "\xff\xfe"}, "Failed to parse response: response body is not valid UTF-8"},
      {{.status = 200, .body = std::string(10 * 1024 * 1024 + 1, ' ')},
       "Failed to parse response: response body is larger than 10485760 bytes"},
  };
  FakeProvider fake;
  // All replies are queued first and used up in order, so the rows line up only if each send_chat
  // makes exactly one request.
  for (const auto& [reply, expected] : cases) fake.push(reply);
  for (const auto& [reply, expected] : cases) {
    auto result = send_chat(config_for(fake), simple_request());
    // ASSERT, since error() must not be called on a result that holds a response.
    ASSERT_FALSE(result.has_value()) << expected;
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_THAT(result.error().message(), testing::Not(testing::HasSubstr(kKey)));
  }
}

TEST(SendChat, AcceptsReasoningOnlyAndGzipAnswers) {
  FakeProvider fake;
  // Null content is read as an empty string, and the reasoning alone makes the answer acceptable.
  fake.push({.body = FakeProvider::completion_body(R"("content":null,"reasoning":"thought")")});
  // The usage names just the prompt tokens, so the completion tokens checked below must come out
  // as 0.
  fake.push({.body = FakeProvider::completion_body(R"("content":"zipped")", R"({"prompt_tokens":3})"), .gzip = true});
  auto reasoning = send_chat(config_for(fake), simple_request());
  ASSERT_TRUE(reasoning.has_value()) << reasoning.error().message();
  EXPECT_EQ(reasoning->choices[0].message->content, "");
  EXPECT_EQ(reasoning->choices[0].message->reasoning, "thought");
  auto zipped = send_chat(config_for(fake), simple_request());
  ASSERT_TRUE(zipped.has_value()) << zipped.error().message();
  EXPECT_EQ(zipped->id, "gen-1");
  EXPECT_EQ(zipped->created, 1767225600u);
  EXPECT_EQ(zipped->choices[0].message->role, Role::Assistant);
  EXPECT_EQ(zipped->choices[0].message->content, "zipped");
  EXPECT_EQ(zipped->usage->prompt_tokens, 3u);
  EXPECT_EQ(zipped->usage->completion_tokens, 0u);
}

// The reply is held back for 3 s against a limit of 1 s, which leaves a margin of 2 s on a slow
// machine.
TEST(SendChat, TimesOutAfterTheConfiguredSeconds) {
  FakeProvider fake;
  fake.push({.body = FakeProvider::completion_body(R"("content":"late")"), .delay = std::chrono::seconds(3)});
  auto result = send_chat(config_for(fake, 1), simple_request());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Request timed out after 1 seconds");
}

TEST(SendChat, ReportsAFailedConnectionWithoutTheKey) {
  // Declared outside the block because the address is needed after the fake is destroyed.
  std::string url;
  {
    FakeProvider closed;  // a port that nothing listens on once it is gone
    url = closed.base_url();
  }
  ProviderConfig config{.api_key = kKey, .base_url = url, .timeout_secs = 5, .provider = Provider::SambaNova};
  auto result = send_chat(config, simple_request());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AiError::Kind::RequestFailed);
  // Only the start is compared, as the rest is the HTTP client's own wording and can differ
  // between systems.
  EXPECT_THAT(result.error().message(), testing::StartsWith("HTTP request failed: "));
  EXPECT_THAT(result.error().message(), testing::Not(testing::HasSubstr(kKey)));
}

}  // namespace
}  // namespace ai
