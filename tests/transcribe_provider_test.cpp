// Transcription through providers, against the fake provider reached
// through the base-URL variables: the OpenAI-compatible multipart form
// (Groq), OpenRouter's JSON form, a recording cut into pieces at its
// silences with the pieces' offsets joined, fallback from provider to
// provider, a failure from all of them, cancel, and the keys kept out of
// every log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/spoken_audio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/transcription_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::spoken_set;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using zorv_test::FakeProvider;
using zorv_test::FakeReply;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;

// Each key is put into the server's environment and looked for again in the Authorization header;
// the Groq and DeepInfra keys are also searched for in the logs.
constexpr const char* kGroqKey = "gsk-groq-secret-4711";
constexpr const char* kDeepInfraKey = "di-deepinfra-secret-0815";
constexpr const char* kOpenRouterKey = "sk-or-openrouter-secret-42";
// Bounds the wait for the first upload in the cancel test; wait_end keeps its own limit.
constexpr auto kJobTimeout = std::chrono::minutes(3);

// The given variables set, every other provider's unset.
ServerOptions providers(std::map<std::string, std::string> values) {
  ServerOptions options;
  // Only the names in this list are unset, so the variables of a further provider have to be added
  // here, or a developer's own settings could reach the server under test.
  for (const char* name : {"GROQ_API_KEY", "OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY",
                           "ZORV_GROQ_BASE_URL", "ZORV_OPENROUTER_BASE_URL", "ZORV_SAMBANOVA_BASE_URL",
                           "ZORV_DEEPINFRA_BASE_URL", "ZORV_WHISPER_BASE_URL", "ZORV_WHISPER_MODEL"}) {
    options.env[name] = std::string(zorv_test::kUnset);
  }
  // Runs after the loop above, so that a given value replaces the unset marker.
  for (auto& [name, value] : values) options.env[name] = value;
  return options;
}

// Gathers six bits per character and hands out a byte as soon as eight are there. For "TWFu", T
// (19) and W (22) make 12 bits, 1238; shifted right by 4 that is 77, 'M', and four bits stay for
// the next byte. Bits already used remain in `value` and are masked off by 0xff or shifted out at
// the top, which is well defined for an unsigned.
std::string base64_decoded(std::string_view text) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    if (c >= '0' && c <= '9') digit = c - '0' + 52;
    if (c == '+') digit = 62;
    if (c == '/') digit = 63;
    // Any character outside the alphabet ends the decoding, a line break too, so data broken into
    // lines would come out short and fail the comparison with the file.
    if (digit < 0) break;  // padding
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// The length in seconds of an audio file, as ffprobe reads it.
double probed_seconds(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // The callers ask for a length above some seconds, or above the sum of the pieces, so -1 fails
  // their checks. Text that is no number becomes 0 in atof and fails them as well.
  if (pipe == nullptr) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::atof(line) : -1;
}

// Adds a fake provider and debug logging to the shared fixture. A test passes the fake's base URL
// to start_server through providers(), sets the replies, runs a job, and then reads back from the
// fake what the server sent.
class ProviderTranscription : public zorv_test::TranscriptionFixture {
 protected:
  // Hides the base's start_server, which is not virtual, so that the tests of this class log at
  // debug level; the search for keys in the logs relies on the request lines being there.
  void start_server(ServerOptions options) {
    options.env["SPDLOG_LEVEL"] = "debug";
    TranscriptionFixture::start_server(std::move(options));
  }

  fs::path audio(const std::string& name) const { return dir("audio") / name; }

  // Everything the server logged: its standard output and error and its log file.
  std::string everything_logged() const {
    // Reads what has been logged up to now, so call it after the jobs of interest have ended.
    std::string all = server_->stderr_text() + read_file(server_->root() / "stdout.txt");
    const fs::path file = server_->home() / "zorv/var/logs/zorv/voice/server.log";
    if (fs::exists(file)) all += read_file(file);
    return all;
  }

  // Constructed before the test body runs, so its base_url() is known when the server's
  // environment is put together.
  FakeProvider fake_;
};

// Runs two jobs on one recording, the first with neither engine nor language, the second with
// both, and then compares the two requests in that order.
TEST_F(ProviderTranscription, GroqGetsTheMultipartFormAndItsSegmentsBecomeTheTranscript) {
  start_server(providers({{"GROQ_API_KEY", kGroqKey}, {"ZORV_GROQ_BASE_URL", fake_.base_url()}}));
  put(spoken_set().sentence(0), "take1.wav");
  // The texts start with a blank on purpose: the transcript is expected to hold them trimmed and
  // joined by a single blank.
  fake_.set_default(FakeProvider::transcription(
      {{0.0, 1.25, " The quick brown fox"}, {1.25, 2.5, " jumps over the lazy dog."}}, 2.75));

  // No engine named: the configured provider; the language is the
  // provider's to find, and any language may be asked for.
  const json status = wait_end(start("take1.wav"));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_EQ(status.value("engine", ""), "Groq");
  EXPECT_EQ(status.value("fraction", 0.0), 1.0);
  // The recording's own length, not the provider's word for it.
  const double seconds = probed_seconds(audio("take1.wav"));
  ASSERT_GT(seconds, 2.0);
  // The transcript keeps whole milliseconds: a probed 3.14159 is expected as 3.142. The JSON
  // values are compared exactly, so the rounding has to be done here too.
  const json expected = {{"duration", std::round(seconds * 1000) / 1000},
                         {"engine", "Groq"},
                         {"language", "english"},
                         {"model", "whisper-large-v3-turbo"},
                         {"segments",
                          {{{"end", 1.25}, {"start", 0.0}, {"text", "The quick brown fox"}},
                           {{"end", 2.5}, {"start", 1.25}, {"text", "jumps over the lazy dog."}}}},
                         {"text", "The quick brown fox jumps over the lazy dog."}};
  EXPECT_EQ(status["transcript"], expected);
  EXPECT_EQ(result("get_transcript", {{"topic_sid", sid_}, {"filename", "take1.wav"}}), expected);
  // The topic had no content before, so the first transcript fills it.
  const json listed = zorv_test::rpc_call(server_->socket_path(), "voiceservice.list_all_topics", json::object());
  EXPECT_EQ(listed["result"][0].value("content", ""), "The quick brown fox jumps over the lazy dog.");

  const json dutch = wait_end(start("take1.wav", {{"language", "nl"}, {"engine", "groq"}}));
  ASSERT_EQ(dutch.value("state", ""), "done") << dutch.dump();
  // The fake gives the same reply as before, yet the transcript now names the language that was
  // asked for.
  EXPECT_EQ(dutch["transcript"].value("language", ""), "nl");

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kGroqKey);
    EXPECT_THAT(request.header("content-type"), HasSubstr("multipart/form-data; boundary="));
    const auto fields = zorv_test::form_fields(request);
    std::vector<std::string> names;
    for (const auto& field : fields) names.push_back(field.name);
    // The order of the form's fields is checked as well as their names; "language" is there only
    // when the caller named one.
    const std::vector<std::string> expected_names =
        i == 0 ? std::vector<std::string>{"file", "model", "response_format", "timestamp_granularities[]"}
               : std::vector<std::string>{"file", "model", "language", "response_format", "timestamp_granularities[]"};
    EXPECT_EQ(names, expected_names);
    const auto* file = zorv_test::find_field(fields, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "take1.wav");
    EXPECT_EQ(file->content_type, "audio/wav");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both recordings in full on a
    // mismatch.
    EXPECT_TRUE(file->data == read_file(audio("take1.wav")));  // the file as it is
    EXPECT_EQ(zorv_test::find_field(fields, "model")->data, "whisper-large-v3-turbo");
    EXPECT_EQ(zorv_test::find_field(fields, "response_format")->data, "verbose_json");
    EXPECT_EQ(zorv_test::find_field(fields, "timestamp_granularities[]")->data, "segment");
    if (i == 1) {
      EXPECT_EQ(zorv_test::find_field(fields, "language")->data, "nl");
    }
  }

  // Engines named wrong or not configured are refused before a job starts;
  // the offline engine is still held to English.
  const std::pair<json, std::string> refused[] = {
      {{{"engine", "whisper"}},
       "Invalid input: Unknown transcription engine: whisper (auto, offline, pocketsphinx, groq, deepinfra, "
       "openrouter or local)"},
      {{{"engine", "deepinfra"}},
       "Invalid input: Transcription engine deepinfra is not configured (DEEPINFRA_API_KEY)"},
      {{{"engine", "local"}}, "Invalid input: Transcription engine local is not configured (ZORV_WHISPER_BASE_URL)"},
      {{{"engine", "offline"}, {"language", "nl"}},
       "Invalid input: The offline engine transcribes English (en) only, not nl"},
  };
  for (const auto& [options, message] : refused) {
    json params = options;
    params["topic_sid"] = sid_;
    params["filename"] = "take1.wav";
    EXPECT_EQ(error("transcribe_audio", params), message) << params.dump();
  }
  // Still the two requests of the jobs above: no refused call reached the provider.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(ProviderTranscription, OpenRouterGetsTheAudioAsBase64InJson) {
  start_server(providers({{"OPENROUTER_API_KEY", kOpenRouterKey}, {"ZORV_OPENROUTER_BASE_URL", fake_.base_url()}}));
  put(spoken_set().sentence(1), "call.wav");
  // OpenRouter answers with the text and its usage alone.
  fake_.set_default(
      FakeReply{.body = R"({"text":" please call me back tomorrow morning","usage":{"seconds":3,"cost":0.0003}})"});
  const json status = wait_end(start("call.wav", {{"engine", "openrouter"}, {"language", "en"}}));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const json& transcript = status["transcript"];
  EXPECT_EQ(transcript.value("engine", ""), "OpenRouter");
  EXPECT_EQ(transcript.value("model", ""), "openai/whisper-large-v3");
  EXPECT_EQ(transcript.value("text", ""), "please call me back tomorrow morning");
  EXPECT_EQ(transcript.value("language", ""), "en");
  // One segment spans the recording.
  ASSERT_EQ(transcript["segments"].size(), 1u);
  EXPECT_EQ(transcript["segments"][0].value("start", -1.0), 0.0);
  // The reply has no times, so the segment's end is held against the transcript's own duration.
  // The check below rules out that both are merely zero.
  EXPECT_NEAR(transcript["segments"][0].value("end", 0.0), transcript.value("duration", -1.0), 1e-9);
  EXPECT_GT(transcript.value("duration", 0.0), 1.0);

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kOpenRouterKey);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.value("model", ""), "openai/whisper-large-v3");
  EXPECT_EQ(body.value("language", ""), "en");
  EXPECT_EQ(body["input_audio"].value("format", ""), "wav");
  // Decoding what was sent has to give back the stored file byte for byte.
  EXPECT_TRUE(base64_decoded(body["input_audio"].value("data", "")) == read_file(audio("call.wav")));
}

// Every piece gets the same reply, so the joined segments can differ only by the offset added to
// them. With pieces of 4.0 s and 3.5 s, the starts would be 0.25, 4.25 and, for a third piece,
// 7.75.
TEST_F(ProviderTranscription, LongRecordingIsCutAtSilencesAndTheOffsetsJoined) {
  ServerOptions options = providers({{"GROQ_API_KEY", kGroqKey}, {"ZORV_GROQ_BASE_URL", fake_.base_url()}});
  options.test_hooks = true;
  // Low enough that the recording has to go up in several pieces.
  options.env["ZORV_TEST_UPLOAD_LIMIT_BYTES"] = "20000";
  start_server(std::move(options));
  put(spoken_set().source(), "long.wav");
  FakeReply reply = FakeProvider::transcription({{0.25, 1.5, " words"}}, 3.0);
  // wait_end polls every 50 ms, so holding each reply back for 200 ms leaves time to see the
  // fraction between two pieces.
  reply.delay = std::chrono::milliseconds(200);
  fake_.set_default(reply);

  const json status = wait_end(start("long.wav"));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_TRUE(std::ranges::is_sorted(fractions_)) << ::testing::PrintToString(fractions_);
  const auto requests = fake_.requests();
  // The first piece has offset 0, so only a second one shows that offsets are added.
  ASSERT_GE(requests.size(), 2u);
  const json& segments = status["transcript"]["segments"];
  // Each reply holds one segment, so segment i belongs to request i in the loop below.
  ASSERT_EQ(segments.size(), requests.size());
  core::testing::TempDir scratch;
  double offset = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto fields = zorv_test::form_fields(requests[i]);
    const auto* file = zorv_test::find_field(fields, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "long-" + std::to_string(i + 1) + ".ogg");
    EXPECT_EQ(file->content_type, "audio/ogg");
    EXPECT_LE(file->data.size(), 20000u);
    EXPECT_TRUE(file->data.starts_with("OggS"));
    // Each piece's segment is moved by where the piece starts: the length
    // of the pieces before it.
    EXPECT_NEAR(segments[i].value("start", -1.0), offset + 0.25, 0.05);
    EXPECT_NEAR(segments[i].value("end", -1.0), offset + 1.5, 0.05);
    const fs::path piece = scratch.path() / file->filename;
    core::testing::write_file(piece, file->data);
    const double seconds = probed_seconds(piece);
    // Stops here before a failed probe (-1) gets into the running sum.
    ASSERT_GT(seconds, 1.0);
    // Added after this piece's checks, so the offset covers only the pieces before it.
    offset += seconds;
  }
  // One word per piece, joined by blanks: two pieces give "words words", and a third adds one
  // more. The expectation covers no more than three.
  EXPECT_EQ(status["transcript"].value("text", ""), "words words" + std::string(requests.size() > 2 ? " words" : ""));
  // The silence after the last words is not sent, yet the transcript lasts
  // as long as the recording.
  EXPECT_LT(offset, probed_seconds(audio("long.wav")) - 0.3);
  EXPECT_NEAR(status["transcript"].value("duration", 0.0), probed_seconds(audio("long.wav")), 0.05);
}

// Both providers are served by the one fake; the "/deepinfra" added to the second base URL is what
// tells their requests apart by path.
TEST_F(ProviderTranscription, FallsBackFromProviderToProviderAndFailsClearlyWhenAllFail) {
  start_server(providers({{"GROQ_API_KEY", kGroqKey},
                          {"ZORV_GROQ_BASE_URL", fake_.base_url()},
                          {"DEEPINFRA_API_KEY", kDeepInfraKey},
                          {"ZORV_DEEPINFRA_BASE_URL", fake_.base_url() + "/deepinfra"}}));
  put(spoken_set().sentence(2), "memo.wav");
  // Queued replies go out one to a request, in order: 503 for Groq's first model, 429 for its
  // second, and the transcript for DeepInfra.
  fake_.push(FakeReply{.status = 503, .body = R"({"error":{"message":"over capacity"}})"});
  fake_.push(FakeReply{.status = 429, .body = "{}"});
  fake_.push(FakeProvider::transcription({{0.0, 2.0, " remember the milk"}}, 2.0));
  const json status = wait_end(start("memo.wav"));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_EQ(status.value("engine", ""), "DeepInfra");
  EXPECT_EQ(status["transcript"].value("engine", ""), "DeepInfra");
  EXPECT_EQ(status["transcript"].value("model", ""), "openai/whisper-large-v3-turbo");
  auto requests = fake_.requests();
  // Exactly three, so a model that failed was not tried again before the next one.
  ASSERT_EQ(requests.size(), 3u);
  const std::string models[] = {"whisper-large-v3-turbo", "whisper-large-v3", "openai/whisper-large-v3-turbo"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(zorv_test::find_field(zorv_test::form_fields(requests[i]), "model")->data, models[i]);
  }
  EXPECT_EQ(requests[2].target, "/v1/deepinfra/audio/transcriptions");
  EXPECT_EQ(requests[2].header("authorization"), std::string("Bearer ") + kDeepInfraKey);

  // Every provider fails, one of them naming the key it refused: the job
  // fails with each failure in order, and no key is in the text or a log.
  fake_.set_default(
      FakeReply{.status = 401, .body = std::string(R"({"error":{"message":"Invalid API Key )") + kGroqKey + R"("}})"});
  // The queue is used up, so all three attempts of this job get the 401.
  const json failed = wait_end(start("memo.wav"));
  EXPECT_EQ(failed.value("state", ""), "failed") << failed.dump();
  // DeepInfra's reply quotes Groq's key as well, and it is redacted there too: the redaction is
  // not limited to the key of the provider being called.
  EXPECT_EQ(failed.value("error", ""),
            "All providers failed: ["
            "(Groq, \"whisper-large-v3-turbo: API error from Groq: Invalid API Key [redacted]\"), "
            "(Groq, \"whisper-large-v3: API error from Groq: Invalid API Key [redacted]\"), "
            "(DeepInfra, \"openai/whisper-large-v3-turbo: API error from DeepInfra: Invalid API Key [redacted]\")]");
  EXPECT_FALSE(failed.contains("transcript"));
  // The transcript of the first job stays.
  EXPECT_EQ(result("get_transcript", {{"topic_sid", sid_}, {"filename", "memo.wav"}}).value("text", ""),
            "remember the milk");

  // The two checks for text that must be present matter as much as the others: without them, an
  // empty log would pass as free of keys.
  const std::string logged = everything_logged();
  EXPECT_THAT(logged, HasSubstr("/audio/transcriptions"));  // curl's lines were there
  EXPECT_THAT(logged, HasSubstr("All providers failed"));
  EXPECT_THAT(logged, Not(HasSubstr(kGroqKey)));
  EXPECT_THAT(logged, Not(HasSubstr(kDeepInfraKey)));
}

TEST_F(ProviderTranscription, CancelStopsAnUploadUnderWay) {
  start_server(providers({{"ZORV_WHISPER_BASE_URL", fake_.base_url()}, {"ZORV_WHISPER_MODEL", "large-v3"}}));
  put(spoken_set().sentence(0), "take1.wav");
  FakeReply slow = FakeProvider::transcription({{0.0, 1.0, " late"}});
  // Longer than wait_end's three minutes, so only the cancel can end the job in time.
  slow.delay = std::chrono::minutes(5);
  fake_.set_default(slow);
  const json job = start("take1.wav", {{"engine", "local"}});
  const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
  // Waits until the fake has the request, so that the cancel meets a job held up on the provider's
  // reply and not one that has yet to send.
  while (fake_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Guards the requests()[0] below when the wait ran out.
  ASSERT_EQ(fake_.requests().size(), 1u);
  // The local server takes no key and is asked for its configured model.
  EXPECT_EQ(fake_.requests()[0].header("authorization"), "");
  EXPECT_EQ(zorv_test::find_field(zorv_test::form_fields(fake_.requests()[0]), "model")->data, "large-v3");
  const json running = result("transcription_status", {{"job_id", job["job_id"]}});
  EXPECT_EQ(running.value("engine", ""), "local whisper server");
  // The default of -1.0 makes a missing fraction fail instead of passing for zero.
  EXPECT_EQ(running.value("fraction", -1.0), 0.0);
  result("cancel_transcription", {{"job_id", job["job_id"]}});
  // The cancel's own answer is not looked at, since the job may still be running when it returns;
  // the final state comes from polling.
  const json ended = wait_end(job);
  EXPECT_EQ(ended.value("state", ""), "cancelled") << ended.dump();
  EXPECT_FALSE(fs::exists(server_->data_dir() / "transcripts" / sid_ / "take1.json"));
}

}  // namespace
