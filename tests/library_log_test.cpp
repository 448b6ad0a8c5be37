// Libraries' own diagnostics reach the log facility under their own targets
// when the filter asks for them, and never carry the API key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using core::testing::read_file;
using nlohmann::json;
using zorv_test::FakeProvider;
using zorv_test::ServerProcess;

TEST(LibraryLogTest, CurlDebugLinesAreLoggedWithTheKeyRedacted) {
  FakeProvider fake;
  zorv_test::ServerOptions options = zorv_test::only_provider(fake, "or-very-secret-key");
  options.env["SPDLOG_LEVEL"] = "curl=debug";
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server.has_value()) << server.error();
  auto call = [&](std::string_view method, const json& params) {
    return zorv_test::rpc_call(server->socket_path(), method, params);
  };
  json created = call("voiceservice.create_topic", {{"name", "Standup"}, {"parent_path", ""}});
  std::string sid = created["result"]["sid"].get<std::string>();
  call("voiceservice.save_content", {{"topic_sid", sid}, {"content", "we shipped it"}});
  fake.push(FakeProvider::completion("- shipped"));
  json reply = call("voiceservice.transform_content", {{"topic_sid", sid}, {"style", "summary"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  ASSERT_EQ(server->stop(), 0);

  // Debug console lines go to standard output; the record lines to the file.
  std::string record = read_file(server->home() / "zorv/var/logs/zorv/voice/server.log");
  EXPECT_THAT(record, testing::HasSubstr("POST /v1/chat/completions"));
  EXPECT_THAT(record, testing::HasSubstr("authorization: [redacted]"));
  EXPECT_THAT(record, testing::Not(testing::HasSubstr("or-very-secret-key")));
  EXPECT_THAT(server->stderr_text(), testing::Not(testing::HasSubstr("or-very-secret-key")));
}

}  // namespace
