// The server killed with SIGKILL while rename_folder rewrites a folder of
// 1,000 topics: every topic file is whole afterwards (its old text or its
// new one), and a server started again on the same data directory lists
// all of them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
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
    core::testing::write_file(data / "topic" / (topic_sid(i) + ".qtoml"),
                              "Q:\ncontent = \"text " + std::to_string(i) + "\"\nname = \"n" + std::to_string(i) +
                                  "\"\nparent_path = \"" + parent + "\"\n");
  }
}

// Every topic file holds its whole text, under the old parent or the new.
void expect_all_whole(const fs::path& data, int round) {
  int old_parent = 0;
  for (int i = 0; i < kTopics; ++i) {
    const fs::path path = data / "topic" / (topic_sid(i) + ".qtoml");
    ASSERT_TRUE(fs::exists(path)) << "round " << round << ": " << path;
    const std::string text = core::testing::read_file(path);
    const bool is_old = text.find("parent_path = \"Big/Inner\"\n") != std::string::npos;
    const bool is_new = text.find("parent_path = \"Renamed/Inner\"\n") != std::string::npos;
    EXPECT_TRUE(text.starts_with("Q:\n") && (is_old || is_new) &&
                text.find("name = \"n" + std::to_string(i) + "\"\n") != std::string::npos &&
                text.find("content = \"text " + std::to_string(i) + "\"\n") != std::string::npos)
        << "round " << round << ", " << path << ":\n" << text;
    old_parent += is_old;
  }
  std::printf("round %d: %d of %d topics still under the old path\n", round, old_parent, kTopics);
}

// How many temporary files the topic directory holds.
int temporaries_in(const fs::path& dir) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    count += entry.path().filename().string().find(".tmp.") != std::string::npos;
  }
  return count;
}

// Waits until the rename is at the chosen step: while the temporaries are
// being written (at least `written` of them exist), or while they are being
// renamed (`written` existed and fewer than `left` remain). Gives up after
// a few seconds, when the kill then comes after the call.
void wait_for_step(const fs::path& dir, int written, int left) {
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int count = temporaries_in(dir);
    seen = seen || count >= written;
    if (seen && count < left) return;
  }
}

TEST(RenameCrash, EveryTopicFileIsWholeAfterAKillDuringARename) {
  zorv_test::TempDir data_root;
  const fs::path data = data_root.path() / "data";
  ServerOptions options;
  options.env["ZORV_VOICE_DATA"] = data.string();
  // Killed once all temporaries are written and the first have been renamed
  // (or, when the renames outrun the polling, right after the call).
  struct Step {
    int written;
    int left;
  };
  const Step steps[] = {{kTopics, kTopics}};
  for (int round = 0; round < static_cast<int>(std::size(steps)); ++round) {
    fs::remove_all(data);
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server.has_value()) << server.error();
    const json folder = zorv_test::rpc_call(server->socket_path(), "voiceservice.create_folder",
                                            {{"name", "Big"}, {"parent_path", ""}});
    ASSERT_TRUE(folder.contains("result")) << folder.dump();
    write_topics(data, "Big/Inner");
    const std::string body = json{{"jsonrpc", "2.0"}, {"method", "voiceservice.rename_folder"}, {"id", 1},
                                  {"params", {{"folder_sid", folder["result"]["sid"]}, {"new_name", "Renamed"}}}}
                                 .dump();
    std::thread call([&] { zorv_test::http_request(server->socket_path(), "POST", "/rpc", body); });
    wait_for_step(data / "topic", steps[round].written, steps[round].left);
    server->stop(SIGKILL);
    call.join();
    expect_all_whole(data, round);

    auto again = ServerProcess::start(options);
    ASSERT_TRUE(again.has_value()) << again.error();
    const json listed = zorv_test::rpc_call(again->socket_path(), "voiceservice.list_all_topics");
    ASSERT_TRUE(listed.contains("result")) << listed.dump().substr(0, 200);
    EXPECT_EQ(listed["result"].size(), static_cast<size_t>(kTopics)) << "round " << round;
  }
}

}  // namespace
