/*
 * Drives JSON-RPC bodies through read and dispatch on a real ServiceState over empty stores, and
 * checks the response texts. read answers the fixed methods at once, while a body it accepts as a
 * call goes on to dispatch and is wrapped by jsonrpc::answer. The fixture leaves the handler slot
 * empty, so a test that needs a voice method to succeed has to call init_handlers first. The
 * method table is also held against the schema, which catches a row that drifts from it.
 */
#include "voice_rpc/voice_rpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "tests/support/interface_document.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice_rpc/internal/method_table.hpp"
#include "zorv_voice/service_schema.hpp"

namespace voice_rpc {
namespace {

// A service state on empty stores in a temporary data directory.
class VoiceRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = qschema::parse_schema(zorv_voice::service_schema_text());
    auto folders = quarn::Store<zorv_voice::Folder>::open(dir_.path().string());
    auto topics = quarn::Store<zorv_voice::Topic>::open(dir_.path().string());
    // The three results are dereferenced next, which is undefined for a failed one, so a failure
    // has to stop the set-up here.
    ASSERT_TRUE(schema && folders && topics);
    state_ = std::make_shared<ServiceState>(dir_.path(), std::move(*schema), std::move(*folders), std::move(*topics));
  }

  // The response text of one body, run as the service runs it.
  std::string respond(std::string_view body) {
    auto read_body = read(*state_, body);
    if (auto* call = std::get_if<jsonrpc::Call>(&read_body)) return jsonrpc::answer(*call, dispatch(*state_, *call));
    return std::get<std::string>(std::move(read_body));
  }

  // Declared before state_ and so destroyed after it: the state lets go of its stores before their
  // directory goes.
  core::testing::TempDir dir_;
  std::shared_ptr<ServiceState> state_;
};

TEST_F(VoiceRpcTest, TheInterfaceDocumentIsWrittenFromTheSchema) {
  EXPECT_EQ(state_->interface_document, zorv_test::expected_interface_document());
  EXPECT_EQ(state_->discover_result, nlohmann::json::parse(zorv_test::expected_interface_document()).dump());
  EXPECT_EQ(respond(R"({"method":"rpc.discover","id":2})"),
            R"({"id":2,"jsonrpc":"2.0","result":)" + state_->discover_result + "}");
  EXPECT_EQ(respond(R"({"method":"rpc.health","id":1})"), R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})");
}

TEST_F(VoiceRpcTest, MethodTableAgreesWithTheSchemaAndNamesTheFixedMethods) {
  EXPECT_THAT(internal::schema_mismatches(state_->schema), ::testing::IsEmpty());
  // A parameter of another type, one missing and a method without a row are named.
  std::string text(zorv_voice::service_schema_text());
  // Three edits give four messages, because the renamed method shows up twice: get_transcript is a
  // row the schema lacks, and get_transcripts a schema method without a row.
  for (auto [from, to] : {std::pair{"wait?: bool", "wait?: str"},
                          {"get_by_sid(sid: str)", "get_by_sid()"},
                          {"get_transcript(", "get_transcripts("}}) {
    // find gives npos for a text the schema does not contain, and replace then throws, so
    // rewording one of these signatures in the schema fails the test here.
    text.replace(text.find(from), std::string_view(from).size(), to);
  }
  auto changed = qschema::parse_schema(text);
  ASSERT_TRUE(changed.has_value());
  EXPECT_THAT(internal::schema_mismatches(*changed),
              ::testing::UnorderedElementsAre(
                  "voiceservice.transcribe_audio: parameter 6 (wait) differs from the schema's wait",
                  "voiceservice.get_by_sid: parameters 1 in the table, 0 in the schema",
                  "voiceservice.get_transcript is not in the schema",
                  "voiceservice.get_transcripts is in the schema but has no row"));

  // The text is not a plain dump of the table: transcribe_audio, get_by_sid and get_transcript
  // have rows, as the mismatches above show, but are not listed.
  EXPECT_EQ(internal::available_text(),
            "folder.{new,get,set,delete,list,exists}, topic.{new,get,set,delete,list,exists}, "
            "voiceservice.list_all_topics, voiceservice.list_all_folders, voiceservice.create_topic, "
            "voiceservice.create_folder, voiceservice.rename_topic, voiceservice.rename_folder, "
            "voiceservice.move_topic, voiceservice.move_folder, voiceservice.delete_topic, "
            "voiceservice.delete_folder, voiceservice.reset_topic, voiceservice.save_content, "
            "voiceservice.transform_content, voiceservice.get_audio_path, voiceservice.register_audio, "
            "voiceservice.delete_audio");
}

TEST_F(VoiceRpcTest, VoiceMethodsWaitForTheHandlerSlotObjectMethodsDoNot) {
  const std::string list = R"({"method":"voiceservice.list_all_topics","id":1})";
  EXPECT_EQ(
      respond(list),
      R"({"error":{"code":-32603,"message":"Handler not initialized. Call init_handlers() first."},"id":1,"jsonrpc":"2.0"})");
  // dispatch runs a row without the voice flag before it looks at the slot. The empty store gives
  // an empty text here, where list_all_topics gives an empty array.
  EXPECT_EQ(respond(R"({"method":"topic.list","id":1})"), R"({"id":1,"jsonrpc":"2.0","result":""})");
  init_handlers(state_);
  EXPECT_EQ(respond(list), R"({"id":1,"jsonrpc":"2.0","result":[]})");
}

TEST_F(VoiceRpcTest, UnknownMethodsAndMissingParametersAreNamed) {
  EXPECT_NE(respond(R"({"method":"topic.find","id":1})").find("Unknown method: topic.find. Available: folder."),
            std::string::npos);
  // The expected message ends in a parenthesis followed by a quote, which would close a plain raw
  // string, hence the x delimiter.
  EXPECT_EQ(
      respond(R"({"method":"topic.set","params":{},"id":1})"),
      R"x({"error":{"code":-32603,"message":"Missing required parameter: obj (QTOML string)"},"id":1,"jsonrpc":"2.0"})x");
}

}  // namespace
}  // namespace voice_rpc
