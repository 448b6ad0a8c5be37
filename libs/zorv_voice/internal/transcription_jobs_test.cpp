#include "zorv_voice/internal/transcription_jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zorv_voice::internal {
namespace {

// Jobs on files that are not audio: each fails once the recogniser looked
// at it, so that the bounds on ended jobs can be seen.
TEST(TranscriptionJobs, KeepsOnlyTheNewestEndedJobs) {
  core::testing::TempDir dir;
  auto topics = quarn::Store<Topic>::open(dir.path().string());
  ASSERT_TRUE(topics.has_value());
  TranscriptionJobs jobs(dir.path(), *topics, TranscriptionLimits{.workers = 1, .max_finished = 2});
  core::testing::write_file(dir.path() / "junk.wav", "not sound at all");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    core::UniqueFd fd(::open((dir.path() / "junk.wav").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto started = jobs.start(JobRequest{.topic_sid = "0001",
                                         .filename = "junk.wav",
                                         .found_name = "junk.wav",
                                         .recording = "junk",
                                         .language = "en",
                                         .file = std::move(fd)});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ids.push_back(nlohmann::json::parse(*started).at("job_id").get<std::string>());
    // One at a time, so that the order they end in is the order started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      auto status = jobs.status(ids.back());
      ASSERT_TRUE(status.has_value());
      const auto value = nlohmann::json::parse(*status);
      if (value.at("state") != "running") {
        EXPECT_EQ(value.at("state"), "failed");
        EXPECT_EQ(value.at("error"), "not an audio file: junk.wav");
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(jobs.status(ids[0]).error().message(), "Not found: Transcription job " + ids[0] + " not found");
  EXPECT_TRUE(jobs.status(ids[1]).has_value());
  EXPECT_TRUE(jobs.status(ids[2]).has_value());
}

}  // namespace
}  // namespace zorv_voice::internal
