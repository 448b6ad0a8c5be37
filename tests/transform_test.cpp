// transform_content through the running server: the server asks the fake
// provider (reached through the base URL override), writes the transform
// file under its data directory and returns the changed topic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using core::testing::read_file;
using nlohmann::json;
using zorv_test::FakeProvider;
using zorv_test::Http;
using zorv_test::ServerProcess;

// Runs the service as a child process whose provider is the in-process fake, so both sides of a
// transform can be checked. SetUp starts the server on the fake's settings, topic_with creates a
// topic and saves its text, and a test then loads the fake with replies before calling
// transform_content. Afterwards it compares the returned topic, the file on disk, the requests the
// fake received and the server's stderr. The fake has to be loaded before the call, because the
// answer is consumed while the call runs.
class TransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start(zorv_test::only_provider(fake_));
    ASSERT_TRUE(started.has_value()) << started.error();
    server_.emplace(std::move(*started));
  }

  json call(std::string_view method, const json& params, Http version = Http::V1) {
    return zorv_test::rpc_call(server_->socket_path(), method, params, version);
  }

  // A new topic holding `content`; its sid, or empty after a failed check.
  std::string topic_with(std::string_view content) {
    json created = call("voiceservice.create_topic", {{"name", "Standup"}, {"parent_path", ""}});
    // Points into `created`, so it is valid only while that object lives; a result without a sid
    // yields a null value here, which the string check below turns into an empty return.
    const json* sid = created.contains("result") ? &created["result"]["sid"] : nullptr;
    EXPECT_TRUE(sid != nullptr && sid->is_string()) << created.dump();
    if (sid == nullptr || !sid->is_string()) return {};
    json saved = call("voiceservice.save_content", {{"topic_sid", *sid}, {"content", content}});
    EXPECT_EQ(saved["result"]["content"], content) << saved.dump();
    return *sid;
  }

  // Declared before server_, so it is destroyed after it and the provider is still there while the
  // server shuts down.
  FakeProvider fake_;
  std::optional<ServerProcess> server_;
};

TEST_F(TransformTest, WritesTheReplyAndRecordsTheTransform) {
  const std::string sid = topic_with("we shipped it");
  ASSERT_FALSE(sid.empty());
  fake_.push(FakeProvider::completion("- shipped"));
  json reply = call("voiceservice.transform_content", {{"topic_sid", sid}, {"style", "Summary"}}, Http::V2);
  const json& topic = reply["result"];
  ASSERT_TRUE(topic.is_object()) << reply.dump();
  EXPECT_EQ(topic["content"], "we shipped it");
  ASSERT_EQ(topic["transforms"].size(), 1u);
  const json& entry = topic["transforms"][0];
  EXPECT_EQ(entry["style"], "Summary");
  EXPECT_EQ(entry["filename"], "Summary.md");
  // Counts the bytes of the reply: "- shipped" is 2 + 7 = 9.
  EXPECT_EQ(entry["size"], 9);
  EXPECT_GT(entry["created_at"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(read_file(server_->data_dir() / "transforms" / sid / "Summary.md"), "- shipped");
  // The stored record must equal the one just returned, so the transform entry was kept and not
  // only put in the answer.
  EXPECT_EQ(call("voiceservice.list_all_topics", json::object())["result"], json::array({topic}));

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer or-secret");
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "deepseek/deepseek-chat");
  EXPECT_EQ(body["stream"], false);
  EXPECT_THAT(body["messages"][1]["content"].get<std::string>(),
              ::testing::EndsWith("no explanations.\n\nOriginal text:\nwe shipped it"));
}

TEST_F(TransformTest, ReportsTheLastFailureAfterThreeAttempts) {
  const std::string sid = topic_with("we shipped it");
  ASSERT_FALSE(sid.empty());
  // A default reply answers every request, unlike a pushed one, so each retry meets the same 429
  // and one call produces three requests.
  fake_.set_default({.status = 429});
  json reply = call("voiceservice.transform_content", {{"topic_sid", sid}, {"style", "email"}});
  EXPECT_EQ(reply["error"]["code"], -32603);
  EXPECT_EQ(reply["error"]["message"],
            "Internal error: Transform failed: All providers failed: "
            "[(OpenRouter, \"Rate limit exceeded for provider OpenRouter\")]");
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_THAT(server_->stderr_text(), ::testing::HasSubstr("Transform retry 3/3 after 1s"));
  EXPECT_THAT(server_->stderr_text(), ::testing::Not(::testing::HasSubstr("or-secret")));
}

}  // namespace
