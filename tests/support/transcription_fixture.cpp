/*
 * Drives transcription jobs on a real server process over its socket. start_server has to run
 * first: it fills server_ and sid_, from which the paths and the calls are built. put then makes a
 * recording known to the topic, start begins a job on it, and wait_end polls that job while adding
 * to fractions_.
 */
#include "tests/support/transcription_fixture.hpp"

#include <chrono>
#include <thread>

namespace zorv_test {

namespace fs = std::filesystem;
using nlohmann::json;

void TranscriptionFixture::start_server(ServerOptions options) {
  auto started = ServerProcess::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  // A second call replaces the server of the first, and sid_ then names a topic on the new one.
  server_.emplace(std::move(*started));
  sid_ = sid_text(result("create_topic", {{"name", "Standup"}, {"parent_path", "Work"}})["sid"]);
  ASSERT_FALSE(sid_.empty());
}

fs::path TranscriptionFixture::dir(std::string_view kind) const { return server_->data_dir() / kind / sid_; }

fs::path TranscriptionFixture::transcript_file(std::string_view recording) const {
  return dir("transcripts") / (std::string(recording) + ".json");
}

void TranscriptionFixture::put(const fs::path& source, const std::string& name) {
  fs::create_directories(dir("audio"));
  fs::copy_file(source, dir("audio") / name, fs::copy_options::overwrite_existing);
  result("register_audio",
         {{"topic_sid", sid_}, {"filename", name}, {"format", "wav"}, {"size", fs::file_size(dir("audio") / name)}});
}

json TranscriptionFixture::result(std::string_view method, const json& params) const {
  return voice_result(server_->socket_path(), method, params);
}

std::string TranscriptionFixture::error(std::string_view method, const json& params) const {
  return voice_error(server_->socket_path(), method, params);
}

json TranscriptionFixture::start(const std::string& filename, json options) {
  // Set last, so these two win over the same names in `options`.
  options["topic_sid"] = sid_;
  options["filename"] = filename;
  json job = result("transcribe_audio", options);
  EXPECT_EQ(job.value("state", ""), "running") << job.dump();
  return job;
}

json TranscriptionFixture::wait_end(const json& job) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    json status = result("transcription_status", {{"job_id", job.value("job_id", "")}});
    // At the deadline the status goes back still "running", so the caller's check of the state
    // fails instead of the test hanging.
    if (status.value("state", "") != "running" || std::chrono::steady_clock::now() > deadline) return status;
    // Not cleared between jobs: check the order of the fractions before starting a second one.
    fractions_.push_back(status.value("fraction", -1.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zorv_test
