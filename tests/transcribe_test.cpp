// Transcription over the wire with the offline recogniser: sentences spoken
// by flite put in a topic's audio directory and registered, a job started,
// its status followed to the end, and the transcript file and the topic's
// content looked at; cancel, recordings removed under a running job, bad
// input and planted links.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server.hpp"
#include "tests/support/spoken_audio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/transcription_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::spoken_sentences;
using core::testing::spoken_set;
using core::testing::word_error_rate;
using core::testing::write_file;
using nlohmann::json;
using zorv_test::ServerProcess;

// The highest word error rate accepted for one of flite's kal16 sentences:
// two words wrong in nine pass ("jumps" heard as "jumped" is one).
constexpr double kMaxWordErrorRate = 0.25;

// How long a job may take before the test gives up: the model loads in
// about a second and a few seconds of audio take less, but a loaded machine
// running the sanitised build may be many times slower.
constexpr auto kJobTimeout = std::chrono::minutes(3);

class Transcription : public zorv_test::TranscriptionFixture {
 protected:
  void SetUp() override { start_server(); }

  // The three sentences six times over (about 70 s), as `name`: long enough
  // for a job to be seen running.
  void put_long(const std::string& name) {
    core::testing::TempDir scratch;
    core::testing::run_tool("ffmpeg -nostdin -v error -y -stream_loop 5 -i '" + spoken_set().source().string() +
                            "' -c copy '" + (scratch.path() / "long.wav").string() + "'");
    put(scratch.path() / "long.wav", name);
  }
};

TEST_F(Transcription, SpokenSentenceBecomesTheTranscriptFileAndTheEmptyContent) {
  put(spoken_set().sentence(0), "take1.wav");
  // Found under its sibling name, as delete_audio finds it.
  const json job = start("take1.ogg");
  const json status = wait_end(job);
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_THAT(status.value("engine", ""), ::testing::HasSubstr("small offline recogniser"));
  EXPECT_EQ(status.value("fraction", 0.0), 1.0);
  EXPECT_TRUE(std::ranges::is_sorted(fractions_)) << ::testing::PrintToString(fractions_);

  const json& transcript = status["transcript"];
  const std::string text = transcript.value("text", "");
  EXPECT_LE(word_error_rate(spoken_sentences()[0], text), kMaxWordErrorRate) << text;
  EXPECT_EQ(transcript.value("language", ""), "en");
  EXPECT_EQ(transcript.value("model", ""), "pocketsphinx-en-us");
  EXPECT_THAT(transcript.value("engine", ""), ::testing::HasSubstr("pocketsphinx (small offline recogniser)"));
  EXPECT_GT(transcript.value("duration", 0.0), 1.0);
  ASSERT_FALSE(transcript["segments"].empty());
  for (const json& segment : transcript["segments"]) {
    EXPECT_LT(segment.value("start", 0.0), segment.value("end", 0.0)) << segment.dump();
  }

  // The file holds the same transcript, and so does get_transcript.
  ASSERT_TRUE(fs::is_regular_file(transcript_file("take1")));
  EXPECT_EQ(json::parse(read_file(transcript_file("take1"))), transcript);
  EXPECT_EQ(result("get_transcript", {{"topic_sid", sid_}, {"filename", "take1.wav"}}), transcript);
  const json topic = zorv_test::rpc_call(server_->socket_path(), "voiceservice.list_all_topics", json::object());
  ASSERT_EQ(topic["result"].size(), 1u);
  EXPECT_EQ(topic["result"][0].value("content", ""), text);

  // Asked to append, a second run puts the text after the content.
  const json again = wait_end(start("take1.wav", {{"content_mode", "append"}}));
  ASSERT_EQ(again.value("state", ""), "done") << again.dump();
  const json listed = zorv_test::rpc_call(server_->socket_path(), "voiceservice.list_all_topics", json::object());
  EXPECT_EQ(listed["result"][0].value("content", ""), text + "\n\n" + again["transcript"].value("text", ""));

  // Deleting the recording deletes its transcript.
  result("delete_audio", {{"topic_sid", sid_}, {"filename", "take1.wav"}});
  EXPECT_FALSE(fs::exists(transcript_file("take1")));
  EXPECT_EQ(error("get_transcript", {{"topic_sid", sid_}, {"filename", "take1.wav"}}),
            "Not found: Transcript of take1.wav not found");
}

TEST_F(Transcription, NonEmptyContentStaysAndTheTopicsRemovalsTakeTheTranscripts) {
  result("save_content", {{"topic_sid", sid_}, {"content", "my own words"}});
  put(spoken_set().sentence(1), "call.wav");
  const json status = wait_end(start("call.wav"));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_LE(word_error_rate(spoken_sentences()[1], status["transcript"].value("text", "")), kMaxWordErrorRate);
  const json listed = zorv_test::rpc_call(server_->socket_path(), "voiceservice.list_all_topics", json::object());
  EXPECT_EQ(listed["result"][0].value("content", ""), "my own words");
  ASSERT_TRUE(fs::exists(transcript_file("call")));

  // The transcript is searchable at once, though the topic's record did not change.
  std::string word;
  std::istringstream words(status["transcript"].value("text", ""));
  for (std::string next; words >> next;) {
    if (next.size() > word.size() && next != "words") word = next;
  }
  ASSERT_FALSE(word.empty());
  const json hits = result("search", {{"query", word}})["hits"];
  ASSERT_EQ(hits.size(), 1u) << word;
  EXPECT_EQ(hits[0].value("field", ""), "transcript");
  EXPECT_EQ(hits[0].value("key", ""), "call");

  result("reset_topic", {{"topic_sid", sid_}});
  EXPECT_FALSE(fs::exists(transcript_file("call")));

  // delete_folder (of the topic's folder) and delete_topic remove the
  // topic's transcripts directory.
  const std::string folder_sid =
      zorv_test::sid_text(result("create_folder", {{"name", "Work"}, {"parent_path", ""}})["sid"]);
  write_file(transcript_file("old"), "{}");
  EXPECT_EQ(result("delete_folder", {{"folder_sid", folder_sid}}), json(true));
  EXPECT_FALSE(fs::exists(dir("transcripts")));

  sid_ = zorv_test::sid_text(result("create_topic", {{"name", "Loose"}, {"parent_path", ""}})["sid"]);
  fs::create_directories(dir("transcripts"));
  write_file(transcript_file("old"), "{}");
  EXPECT_EQ(result("delete_topic", {{"topic_sid", sid_}}), json(true));
  EXPECT_FALSE(fs::exists(dir("transcripts")));
}

TEST_F(Transcription, CancelIsHonouredAndARemovedRecordingFailsItsJob) {
  put_long("long.wav");
  const json job = start("long.wav");
  const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
  json running = job;
  while (running.value("state", "") == "running" && running.value("fraction", 0.0) == 0.0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = result("transcription_status", {{"job_id", job["job_id"]}});
  }
  EXPECT_GT(running.value("fraction", 0.0), 0.0) << running.dump();
  EXPECT_LT(running.value("fraction", 1.0), 1.0) << running.dump();
  const json cancelled = result("cancel_transcription", {{"job_id", job["job_id"]}});
  EXPECT_THAT(cancelled.value("state", ""), ::testing::AnyOf("running", "cancelled"));
  const json ended = wait_end(job);
  EXPECT_EQ(ended.value("state", ""), "cancelled") << ended.dump();
  EXPECT_FALSE(ended.contains("transcript"));
  EXPECT_FALSE(fs::exists(transcript_file("long")));

  // The recording deleted under its job: the job fails, nothing is written.
  const json doomed = start("long.wav");
  result("delete_audio", {{"topic_sid", sid_}, {"filename", "long.wav"}});
  const json failed = wait_end(doomed);
  EXPECT_EQ(failed.value("state", ""), "failed") << failed.dump();
  EXPECT_EQ(failed.value("error", ""), "Audio file long.wav was removed while it was transcribed");
  EXPECT_FALSE(fs::exists(transcript_file("long")));

  EXPECT_EQ(error("transcription_status", {{"job_id", "0123456789abcdef"}}),
            "Not found: Transcription job 0123456789abcdef not found");
}

TEST_F(Transcription, CallThatWaitsEndsWithItsJobAndItsHangUpCancelsIt) {
  put(spoken_set().source(), "short.wav");
  const json done = result("transcribe_audio", {{"topic_sid", sid_}, {"filename", "short.wav"}, {"wait", true}});
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(done.contains("transcript"));
  EXPECT_EQ(error("transcribe_audio", {{"topic_sid", sid_}, {"filename", "short.wav"}, {"wait", "yes"}}),
            "Invalid parameter: wait (true or false)");

  // A client that asked to wait and hangs up: its job is cancelled, and
  // writes nothing.
  put_long("long.wav");
  {
    const core::UniqueFd client = zorv_test::connect_to(server_->socket_path());
    ASSERT_TRUE(client);
    const std::string body = json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "voiceservice.transcribe_audio"},
                                  {"params", {{"topic_sid", sid_}, {"filename", "long.wav"}, {"wait", true}}}}
                                 .dump();
    const std::string request = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The cancel is logged.
  const fs::path log = server_->home() / "zorv/var/logs/zorv/voice/server.log";
  auto logged = [&] { return server_->stderr_text() + read_file(log); };
  const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
  while (logged().find("/long.wav cancelled: its caller hung up") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(logged(), ::testing::HasSubstr("/long.wav cancelled: its caller hung up"));
  EXPECT_FALSE(fs::exists(transcript_file("long")));
}

// Two jobs run at once, each with its own decoder (about 91 MB); the rest
// wait without one, so memory stays bounded however many are started.
TEST_F(Transcription, TwoJobsRunAtOnceAndAtMostSixteenWaitOrRun) {
  put_long("long.wav");
  std::vector<json> jobs;
  for (int i = 0; i < 16; ++i) jobs.push_back(start("long.wav"));
  EXPECT_EQ(error("transcribe_audio", {{"topic_sid", sid_}, {"filename", "long.wav"}}),
            "Invalid input: Too many transcriptions at once (16); try again later");
  auto fraction = [&](std::size_t i) {
    return result("transcription_status", {{"job_id", jobs[i]["job_id"]}}).value("fraction", 0.0);
  };
  const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
  while ((fraction(0) == 0.0 || fraction(1) == 0.0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each of the first two is partway (about 70 s of audio takes a while)
  // while the others have not started.
  EXPECT_GT(fraction(0), 0.0);
  EXPECT_GT(fraction(1), 0.0);
  for (std::size_t i = 2; i < jobs.size(); ++i) EXPECT_EQ(fraction(i), 0.0) << i;
  for (const json& job : jobs) result("cancel_transcription", {{"job_id", job["job_id"]}});
  for (const json& job : jobs) EXPECT_EQ(wait_end(job).value("state", ""), "cancelled");
  // Ended jobs leave room for new ones.
  const json next = start("long.wav");
  result("cancel_transcription", {{"job_id", next["job_id"]}});
}

TEST_F(Transcription, ServiceStopsCleanlyWithAJobRunning) {
  put(spoken_set().source(), "long.wav");
  start("long.wav");
  const int status = server_->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(transcript_file("long")));
}

TEST_F(Transcription, BadInputIsRefusedWithAClearError) {
  core::testing::TempDir outside;
  fs::copy_file(spoken_set().sentence(0), outside.path() / "real.wav");
  write_file(dir("audio") / "notes.wav", "these are words, not sound");
  result("register_audio", {{"topic_sid", sid_}, {"filename", "notes.wav"}, {"format", "wav"}, {"size", 26}});
  result("register_audio", {{"topic_sid", sid_}, {"filename", "gone.wav"}, {"format", "wav"}, {"size", 1}});
  fs::create_symlink(outside.path() / "real.wav", dir("audio") / "link.wav");
  result("register_audio", {{"topic_sid", sid_}, {"filename", "link.wav"}, {"format", "wav"}, {"size", 1}});

  struct Case {
    json params;
    std::string message;
  };
  const std::string audio = "audio/" + sid_;
  const Case cases[] = {
      {{{"filename", "notes.wav"}}, "Invalid input: not an audio file: notes.wav"},
      {{{"filename", "other.wav"}}, "Not found: Audio file other.wav is not registered in topic " + sid_},
      {{{"filename", "gone.wav"}}, "Not found: Audio file gone.wav not found"},
      {{{"filename", "link.wav"}}, "Invalid input: " + audio + "/link.wav is a symbolic link"},
      {{{"filename", "../x.wav"}}, "Not found: Audio file ../x.wav not found"},
      {{{"filename", "notes.wav"}, {"engine", "whisper"}},
       "Invalid input: Unknown transcription engine: whisper (auto, offline, pocketsphinx, groq, deepinfra, openrouter "
       "or local)"},
      {{{"filename", "notes.wav"}, {"language", "nl"}},
       "Invalid input: The offline engine transcribes English (en) only, not nl"},
      {{{"filename", "notes.wav"}, {"content_mode", "replace"}},
       "Invalid input: Unknown content_mode: replace (fill, append or none)"},
      {{{"filename", "notes.wav"}, {"language", 7}}, "Invalid parameter: language (a string)"},
  };
  for (const Case& c : cases) {
    json params = c.params;
    params["topic_sid"] = sid_;
    EXPECT_EQ(error("transcribe_audio", params), c.message) << params.dump();
  }
  EXPECT_FALSE(fs::exists(dir("transcripts")));
}

// The speech engine is a module the server loads on the first transcription,
// found from the server's own place as the package installs them
// (<prefix>/bin, <prefix>/<libdir>/zorv-voice). Without it the server
// serves everything else and refuses a transcription with the reason.
class InstalledServer : public zorv_test::TranscriptionFixture {};

TEST_F(InstalledServer, FindsTheSpeechEngineBesideItselfOrSaysItIsMissing) {
  core::testing::TempDir prefix;
  const fs::path server = prefix.path() / "bin" / "zorv_voice_server";
  const fs::path engine = prefix.path() / ZORV_INSTALL_LIBDIR / "zorv-voice" / "zorv_speech.so";
  fs::create_directories(server.parent_path());
  fs::copy_file(zorv_test::built_binary("ZORV_SERVER_BINARY", "zorv_voice_server"), server);
  ::setenv("ZORV_SERVER_BINARY", server.c_str(), 1);

  start_server();
  put(spoken_set().sentence(0), "take1.wav");
  const std::string refused = error("transcribe_audio", {{"topic_sid", sid_}, {"filename", "take1.wav"}});
  EXPECT_TRUE(refused.starts_with("Internal error: speech engine unavailable: " + engine.string() + ": ")) << refused;
  EXPECT_EQ(result("list_all_topics", json::object()).size(), 1u);

  fs::create_directories(engine.parent_path());
  fs::copy_file(ZORV_SPEECH_ENGINE_BUILT, engine);
  start_server();
  put(spoken_set().sentence(0), "take1.wav");
  const json status = wait_end(start("take1.wav"));
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_LE(word_error_rate(spoken_sentences()[0], status["transcript"].value("text", "")), kMaxWordErrorRate);
}

TEST_F(Transcription, LinkInPlaceOfTheTranscriptsDirectoryIsNeverFollowed) {
  core::testing::TempDir outside;
  put(spoken_set().sentence(0), "take1.wav");
  fs::create_directories(dir("transcripts").parent_path());
  fs::create_directory_symlink(outside.path(), dir("transcripts"));

  const json status = wait_end(start("take1.wav"));
  EXPECT_EQ(status.value("state", ""), "failed") << status.dump();
  EXPECT_EQ(status.value("error", ""), "transcripts/" + sid_ + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(error("get_transcript", {{"topic_sid", sid_}, {"filename", "take1.wav"}}),
            "Invalid input: transcripts/" + sid_ + " is a symbolic link");
  // The content is filled only with a transcript that was kept.
  const json listed = zorv_test::rpc_call(server_->socket_path(), "voiceservice.list_all_topics", json::object());
  EXPECT_EQ(listed["result"][0].value("content", "x"), "");

  // Removing the recording removes the link only.
  write_file(outside.path() / "take1.json", "{}");
  result("delete_audio", {{"topic_sid", sid_}, {"filename", "take1.wav"}});
  EXPECT_EQ(read_file(outside.path() / "take1.json"), "{}");
}

}  // namespace
