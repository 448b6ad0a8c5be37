/*
 * Checks transcription from two sides: tables feed the answer parser and the base64 encoder
 * directly, and the exchange tests run a client built by from_env against fake providers.
 * ProviderEnv supplies the keys and base URLs, so it has to exist before from_env is called. The
 * cancel test shares one atomic flag between the uploading thread and a helper thread, and then
 * reads the fakes' request lists to see how far the fallback went.
 */
#include "ai/transcription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ai/internal/json_codec.hpp"
#include "tests/support/fake_provider.hpp"

namespace ai {
namespace {

using zorv_test::FakeProvider;
using zorv_test::FakeReply;
using zorv_test::ProviderEnv;

TEST(TranscriptionAnswer, ReadsVerboseJsonAndTheTextAlone) {
  struct Case {
    std::string body;
    std::optional<TranscriptionResult> expected;
  };
  // Only "text" is required: a missing or null language, duration or segment list leaves the
  // default. A field of the wrong type rejects the whole answer, even deep inside a segment, as
  // with the start given as "0" in quotes.
  const Case cases[] = {
      {R"({"task":"transcribe","language":"english","duration":2.5,"text":" Hi there.",)"
       R"("segments":[{"id":0,"start":0,"end":1.2,"text":" Hi","tokens":[1]},{"start":1.2,"end":2.5,"text":" there."}]})",
       TranscriptionResult{.text = " Hi there.",
                           .language = "english",
                           .duration_seconds = 2.5,
                           .segments = {{0, 1.2, " Hi"}, {1.2, 2.5, " there."}}}},
      {R"({"text":"hello","usage":{"cost":0.1}})", TranscriptionResult{.text = "hello"}},
      {R"({"text":"","language":null,"segments":null})", TranscriptionResult{}},
      {R"({"text":7})", std::nullopt},
      {R"({"segments":[]})", std::nullopt},
      {R"({"text":"a","segments":[{"start":"0","end":1,"text":"a"}]})", std::nullopt},
      {R"({"text":"a","duration":"long"})", std::nullopt},
      {R"(["text"])", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::parse_transcription(c.body), c.expected) << c.body;
  }
}

TEST(TranscriptionAnswer, Base64MatchesTheStandardAlphabetAndPadding) {
  // The lengths 1, 2 and 3 cover both paddings and none. The last case, ff fe 00, splits into the
  // six-bit values 63, 63, 56 and 0, hence "//4A"; its explicit length keeps the trailing zero
  // byte in the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(internal::base64(bytes), text);
}

// A slow provider: the cancel flag set from another thread stops the
// upload, and the fallback does not go on to the next provider.
TEST(TranscriptionExchange, CancelStopsTheExchangeAndTheFallback) {
  FakeProvider slow;
  FakeProvider next;
  FakeReply late = FakeProvider::transcription({{0, 1, "late"}});
  // Far longer than the test should run, so a prompt return can only come from the cancel flag.
  late.delay = std::chrono::minutes(5);
  slow.set_default(late);
  ProviderEnv env({{"GROQ_API_KEY", "gsk-key"},
                   {"ZORV_GROQ_BASE_URL", slow.base_url()},
                   {"DEEPINFRA_API_KEY", "di-key"},
                   {"ZORV_DEEPINFRA_BASE_URL", next.base_url()}});
  const TranscriptionClient client = TranscriptionClient::from_env();
  // Three routes from two keys mean that two more could be tried after the first one fails.
  ASSERT_EQ(client.routes.size(), 3u);
  std::atomic<bool> cancel{false};
  // Waits for the request to arrive before setting the flag, so the cancel meets an exchange in
  // flight rather than one not yet begun. The stop token ends the loop if transcribe returns
  // without sending a request; otherwise joining the thread would hang.
  std::jthread canceller([&](std::stop_token stop) {
    while (slow.requests().empty() && !stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.store(true);
  });
  const std::string audio(1000, 'x');
  const auto result =
      client.transcribe({.data = audio, .filename = "a.wav", .content_type = "audio/wav", .format = "wav"}, &cancel);
  canceller.request_stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Request cancelled");
  // One request in total also shows that no further route was tried on the same provider.
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_TRUE(next.requests().empty());
}

TEST(TranscriptionExchange, WithoutProvidersNoModelIsAvailable) {
  ProviderEnv env;
  const TranscriptionClient client = TranscriptionClient::from_env();
  EXPECT_TRUE(client.routes.empty());
  const auto result = client.transcribe({.data = "x", .filename = "a.wav", .content_type = "audio/wav"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Model Whisper not available on any configured provider");
}

}  // namespace
}  // namespace ai
