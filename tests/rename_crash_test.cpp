// The server killed with SIGKILL while rename_folder rewrites a folder of
// 1,000 topics, half-way through the renames of its batch (the test build
// stops itself there): every topic file is whole afterwards (its old text or
// its new one), and a server started again on the same data directory lists
// all of them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;

constexpr int kTopics = 1000;

std::string topic_sid(int i) { return "t" + std::string(i < 100 ? (i < 10 ? "00" : "0") : "") + std::to_string(i); }

// Files of the topics, written straight into the store (much faster than
// a thousand synced creates).
void write_topics(const fs::path& data, const std::string& parent) {
  fs::create_directories(data / "topic");
  for (int i = 0; i < kTopics; ++i) {
    core::testing::write_file(data / "topic" / (topic_sid(i) + ".qtoml"), "Q:\ncontent = \"text " + std::to_string(i) +
                                                                              "\"\nname = \"n" + std::to_string(i) +
                                                                              "\"\nparent_path = \"" + parent + "\"\n");
  }
}

// Every topic file holds its whole text, under the old parent or the new;
// gives how many are under the old.
int expect_all_whole(const fs::path& data) {
  int old_parent = 0;
  for (int i = 0; i < kTopics; ++i) {
    const fs::path path = data / "topic" / (topic_sid(i) + ".qtoml");
    EXPECT_TRUE(fs::exists(path)) << path;
    const std::string text = core::testing::read_file(path);
    const bool is_old = text.find("parent_path = \"Big/Inner\"\n") != std::string::npos;
    const bool is_new = text.find("parent_path = \"Renamed/Inner\"\n") != std::string::npos;
    EXPECT_TRUE(text.starts_with("Q:\n") && (is_old || is_new) &&
                text.find("name = \"n" + std::to_string(i) + "\"\n") != std::string::npos &&
                text.find("content = \"text " + std::to_string(i) + "\"\n") != std::string::npos)
        << path << ":\n"
        << text;
    old_parent += is_old;
  }
  return old_parent;
}

// Waits (at most 20 s) until the server's test hook made `marker`: the
// server stopped itself half-way through the renames of the batch.
bool wait_for_pause(const fs::path& marker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(marker)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RenameCrash, EveryTopicFileIsWholeAfterAKillDuringARename) {
  zorv_test::TempDir data_root;
  const fs::path data = data_root.path() / "data";
  ServerOptions options;
  options.env["ZORV_VOICE_DATA"] = data.string();
  ServerOptions paused = options;
  paused.test_hooks = true;
  const fs::path marker = data_root.path() / "paused";
  paused.env["ZORV_TEST_BATCH_PAUSE_FILE"] = marker.string();
  auto server = ServerProcess::start(paused);
  ASSERT_TRUE(server.has_value()) << server.error();
  const json folder =
      zorv_test::rpc_call(server->socket_path(), "voiceservice.create_folder", {{"name", "Big"}, {"parent_path", ""}});
  ASSERT_TRUE(folder.contains("result")) << folder.dump();
  write_topics(data, "Big/Inner");
  const std::string body = json{{"jsonrpc", "2.0"},
                                {"method", "voiceservice.rename_folder"},
                                {"id", 1},
                                {"params", {{"folder_sid", folder["result"]["sid"]}, {"new_name", "Renamed"}}}}
                               .dump();
  std::thread call([&] { zorv_test::http_request(server->socket_path(), "POST", "/rpc", body); });
  const bool paused_half_way = wait_for_pause(marker);
  server->stop(SIGKILL);
  call.join();
  ASSERT_TRUE(paused_half_way) << "the rename never reached the middle of its batch";
  const int still_old = expect_all_whole(data);
  EXPECT_EQ(still_old, kTopics - kTopics / 2) << "killed half-way through the renames";

  auto again = ServerProcess::start(options);
  ASSERT_TRUE(again.has_value()) << again.error();
  const json listed = zorv_test::rpc_call(again->socket_path(), "voiceservice.list_all_topics");
  ASSERT_TRUE(listed.contains("result")) << listed.dump().substr(0, 200);
  EXPECT_EQ(listed["result"].size(), static_cast<size_t>(kTopics));
}

}  // namespace
