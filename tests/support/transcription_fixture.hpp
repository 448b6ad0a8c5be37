#pragma once
// A topic "Work/Standup" on the real server, recordings put into it and
// registered, and transcription jobs started and followed to their end: what
// the transcription tests of the offline recogniser and of the providers
// share.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server.hpp"

namespace zorv_test {

class TranscriptionFixture : public ::testing::Test {
 protected:
  // Starts the server and makes the topic; a failure fails the test.
  void start_server(ServerOptions options = {});

  // <data>/<kind>/<sid>: the topic's audio, transforms or transcripts directory.
  std::filesystem::path dir(std::string_view kind) const;
  std::filesystem::path transcript_file(std::string_view recording) const;

  // Copies `source` into the topic's audio directory as `name` and registers it.
  void put(const std::filesystem::path& source, const std::string& name);

  nlohmann::json result(std::string_view method, const nlohmann::json& params) const;
  std::string error(std::string_view method, const nlohmann::json& params) const;

  // Starts a job on `filename` (with `options` among its params); expects it running.
  nlohmann::json start(const std::string& filename, nlohmann::json options = nlohmann::json::object());
  // Polls the job's status until it is no longer running (at most three
  // minutes: a loaded machine running the sanitised build is slow); the
  // fractions seen on the way are kept in fractions_.
  nlohmann::json wait_end(const nlohmann::json& job);

  std::optional<ServerProcess> server_;
  std::string sid_;
  std::vector<double> fractions_;
};

}  // namespace zorv_test
