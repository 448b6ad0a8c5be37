// The JSON-RPC surface and the generic object methods, end to end over the
// socket, on HTTP/1.1 and h2c alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/server.hpp"

namespace zorv_test {
namespace {

using nlohmann::json;

// One server for the suite, each case over HTTP/1.1 and h2c.
class RpcTest : public SuiteServer<::testing::TestWithParam<Http>> {
 protected:
  // Gives the whole envelope, so that a test can look at either "result" or "error".
  json call(std::string_view method, const json& params = json::object()) {
    return rpc_call(server_->socket_path(), method, params, GetParam());
  }
  // Gives the body as sent, for tests that compare exact bytes; the HTTP status is dropped.
  std::string raw(std::string_view body) {
    return http_request(server_->socket_path(), "POST", "/rpc", body, GetParam()).body;
  }
  // Takes an error envelope only. Unknown methods, bad parameters and store errors all arrive with
  // -32603, the internal error code, so the message is what tells them apart.
  std::string error_message(const json& response) {
    EXPECT_EQ(response["error"]["code"], -32603) << response.dump();
    return response["error"]["message"].get<std::string>();
  }
};

TEST_P(RpcTest, EnvelopeErrorsAndBuiltInMethods) {
  EXPECT_EQ(raw(R"({"jsonrpc":"2.0","method":"rpc.health","id":1})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"status":"ok"}})");
  // A request without an id is still answered, with a null id, and the "jsonrpc" member may be
  // left out.
  EXPECT_EQ(raw(R"({"method":"rpc.health"})"), R"({"id":null,"jsonrpc":"2.0","result":{"status":"ok"}})");
  // A batch is not taken apart: the array counts as one request that has no method, so a single
  // error comes back, with a null id.
  EXPECT_EQ(raw(R"([{"jsonrpc":"2.0","method":"rpc.health","id":1}])"),
            R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(raw("{"), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // The id is echoed even when the request is refused, provided the text could be parsed.
  EXPECT_EQ(raw(R"({"id":5})"),
            R"({"error":{"code":-32600,"message":"Invalid request: missing method"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(raw(R"({"method":"rpc.health","id":"x-1"})"), R"({"id":"x-1","jsonrpc":"2.0","result":{"status":"ok"}})");
  // The id comes back unchanged whatever its JSON type, here an object, and a fraction below.
  EXPECT_EQ(raw(R"({"method":"rpc.health","id":{"a":1}})"),
            R"({"id":{"a":1},"jsonrpc":"2.0","result":{"status":"ok"}})");
  EXPECT_EQ(raw(R"({"method":"rpc.health","id":3.5})"), R"({"id":3.5,"jsonrpc":"2.0","result":{"status":"ok"}})");

  json document = json::parse(http_request(server_->socket_path(), "GET", "/openrpc.json", {}, GetParam()).body);
  EXPECT_EQ(call("rpc.discover")["result"], document);
}

TEST_P(RpcTest, UnknownMethodListsTheAvailableOnes) {
  // Differs from a listed name only by its capital S. The message is compared in full, so adding,
  // removing or reordering a method in that list changes this text.
  EXPECT_EQ(error_message(call("voiceService.list_all_topics")),
            "Unknown method: voiceService.list_all_topics. Available: folder.{new,get,set,delete,list,exists}, "
            "topic.{new,get,set,delete,list,exists}, voiceservice.list_all_topics, voiceservice.list_all_folders, "
            "voiceservice.create_topic, voiceservice.create_folder, voiceservice.rename_topic, "
            "voiceservice.rename_folder, voiceservice.move_topic, voiceservice.move_folder, "
            "voiceservice.delete_topic, voiceservice.delete_folder, voiceservice.reset_topic, "
            "voiceservice.save_content, voiceservice.transform_content, voiceservice.get_audio_path, "
            "voiceservice.register_audio, voiceservice.delete_audio");
}

// Every name the interface document lists is taken exactly as it is spelt
// there; another spelling is still an unknown method.
TEST_P(RpcTest, TheNamesTheInterfaceDocumentAdvertisesAreAccepted) {
  const json document = json::parse(http_request(server_->socket_path(), "GET", "/openrpc.json", {}, GetParam()).body);
  // Without this an empty list would let the loop below pass without a single call.
  ASSERT_FALSE(document["methods"].empty());
  for (const json& method : document["methods"]) {
    const std::string name = method["name"].get<std::string>();
    // Called without parameters, so many of these answers are errors about a missing one. That is
    // fine here: only the "Unknown method" text would mean that the name was not recognised.
    const json answer = call(name);
    const std::string error = answer.contains("error") ? answer["error"]["message"].get<std::string>() : "";
    EXPECT_FALSE(error.starts_with("Unknown method")) << name << ": " << error;
  }
  // Shows that the advertised spelling reaches the real methods: a topic made under it is listed
  // and then deleted, which also leaves the shared server without it.
  const json created = call("VoiceService.create_topic", {{"name", "Advertised"}, {"parent_path", ""}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const json listed = call("VoiceService.list_all_topics");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_TRUE(
      std::ranges::any_of(listed["result"], [&](const json& t) { return t["sid"] == created["result"]["sid"]; }));
  EXPECT_EQ(call("VoiceService.delete_topic", {{"topic_sid", created["result"]["sid"]}})["result"], true);
  // Near misses: other capitals in the prefix or in the method, a trailing space, and the prefix
  // put before a generic method. The error repeats the name as sent, so the space is not trimmed
  // away.
  for (const char* name : {"VOICESERVICE.list_all_topics", "VoiceService.List_all_topics", "voiceService.create_topic",
                           "VoiceService.list_all_topics ", "VoiceService.topic.get"}) {
    EXPECT_TRUE(error_message(call(name))
                    .starts_with(std::string("Unknown method: ") + name +
                                 ". Available: folder.{new,get,set,delete,list,exists}, "))
        << name;
  }
}

TEST_P(RpcTest, ParametersAreBoundInTableOrder) {
  struct Case {
    const char* method;
    json params;
    const char* message;
  };
  // The message names the first parameter that cannot be bound. A value of the wrong type counts
  // as missing, and so do values given by position in an array. A size must be a whole number of
  // zero or more: -1, 2.5 and "10" are all refused. A sid must be text, although replies may give
  // one as a number.
  const Case cases[] = {
      {"voiceservice.create_topic", {{"name", "a"}}, "Missing required parameter: parent_path"},
      {"voiceservice.create_topic", json::array({"a", "/"}), "Missing required parameter: name"},
      {"voiceservice.create_topic", {{"name", 1}, {"parent_path", ""}}, "Missing required parameter: name"},
      {"voiceservice.register_audio",
       {{"topic_sid", "0001"}, {"filename", "a.wav"}, {"format", "wav"}, {"size", -1}},
       "Missing required parameter: size"},
      {"voiceservice.register_audio",
       {{"topic_sid", "0001"}, {"filename", "a.wav"}, {"format", "wav"}, {"size", 2.5}},
       "Missing required parameter: size"},
      {"voiceservice.register_audio",
       {{"topic_sid", "0001"}, {"filename", "a.wav"}, {"format", "wav"}, {"size", "10"}},
       "Missing required parameter: size"},
      {"topic.get", {{"sid", 12}}, "Missing required parameter: sid"},
      {"folder.set", json::object(), "Missing required parameter: obj (QTOML string)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message(call(c.method, c.params)), c.message) << c.method;
}

TEST_P(RpcTest, GenericObjectMethodsStoreAndReadObjectText) {
  // new allocates nothing; set stores it under a fresh sid; get reads it back.
  std::string empty = call("folder.new")["result"].get<std::string>();
  EXPECT_EQ(empty.substr(0, 3), "Q:\n");
  // Other tests may have left folders on the shared server, so the listing is kept and compared at
  // the end instead of expecting an empty one.
  json before = call("folder.list")["result"];

  std::string text = "Q:\nname = \"Home\"\nparent_path = \"\"\n";
  json sid = call("folder.set", {{"obj", text}})["result"];
  // A sid made of digits without a leading zero comes back as a number, others as text. Since no
  // zero was lost, printing the number gives the sid back: 1234 becomes "1234". The calls below
  // need this text form.
  std::string sid_text = sid.is_string() ? sid.get<std::string>() : std::to_string(sid.get<std::uint64_t>());
  EXPECT_TRUE(std::filesystem::exists(server_->data_dir() / "folder" / (sid_text + ".qtoml")));

  std::string stored = call("folder.get", {{"sid", sid_text}})["result"].get<std::string>();
  EXPECT_NE(stored.find("name = \"Home\""), std::string::npos);
  EXPECT_NE(stored.find("sid = \"" + sid_text + "\""), std::string::npos);
  // Writing the stored text again keeps the same sid and the same bytes.
  EXPECT_EQ(call("folder.set", {{"obj", stored}})["result"], sid);
  EXPECT_EQ(call("folder.get", {{"sid", sid_text}})["result"], stored);

  EXPECT_EQ(call("folder.exists", {{"sid", sid_text}})["result"], true);
  // Capitals are not valid in a sid, but exists answers false here, where get reports a format
  // error.
  EXPECT_EQ(call("folder.exists", {{"sid", "ABC"}})["result"], false);
  EXPECT_EQ(call("folder.delete", {{"sid", sid_text}})["result"], true);
  EXPECT_EQ(call("folder.exists", {{"sid", sid_text}})["result"], false);
  EXPECT_EQ(call("folder.list")["result"], before);
}

TEST_P(RpcTest, GenericObjectMethodErrorsCarryTheStoreAndReaderTexts) {
  // "zzzy" is well formed but not stored, so the store is asked and finds nothing. "ABCD" and
  // "ab-d" already fail on their format.
  EXPECT_EQ(error_message(call("topic.get", {{"sid", "zzzy"}})), "object not found: zzzy");
  EXPECT_EQ(error_message(call("topic.get", {{"sid", "ABCD"}})), "invalid sid format: ABCD");
  EXPECT_EQ(error_message(call("topic.delete", {{"sid", "ab-d"}})), "invalid sid format: ab-d");
  // Deleting a sid that is not stored succeeds, so a delete can be repeated without an error.
  EXPECT_EQ(call("topic.delete", {{"sid", "zzzx"}})["result"], true);
  std::string not_object_text = error_message(call("topic.set", {{"obj", "name = \"x\""}}));
  // rfind with position 0 tests whether the message starts with the text; what follows is the
  // reader's own wording and is left open.
  EXPECT_EQ(not_object_text.rfind("Invalid QTOML format: ", 0), 0u) << not_object_text;
  // A topic needs its content field, while a folder is stored with just a name and a parent path.
  std::string missing_content = error_message(call("topic.set", {{"obj", "Q:\nname = \"x\"\nparent_path = \"\"\n"}}));
  EXPECT_NE(missing_content.find("missing field `content`"), std::string::npos) << missing_content;
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcTest, ::testing::Values(Http::V1, Http::V2),
                         [](const auto& info) { return info.param == Http::V1 ? "http1" : "h2c"; });

// A fresh store: the listing and the number form of a lone digit-only sid.
TEST(RpcListTest, ListOfOneSidMadeOfDigitsIsANumber) {
  // A server of its own, since the test depends on the first sid being "0001" and on listings that
  // hold a single object.
  auto server = ServerProcess::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto call = [&](std::string_view method, const json& params = json::object()) {
    return rpc_call(server->socket_path(), method, params);
  };
  // An empty listing is an empty string, not an empty array or null.
  EXPECT_EQ(call("folder.list")["result"], "");
  std::string topic = call("topic.new")["result"].get<std::string>();
  EXPECT_EQ(call("topic.list")["result"], "");  // new stores nothing
  json first = call("folder.set", {{"obj", "Q:\nname = \"a\"\nparent_path = \"\"\n"}})["result"];
  EXPECT_EQ(first, "0001");  // leading zero: not a JSON number
  EXPECT_EQ(call("folder.list")["result"], "0001");
  // A sid made only of digits without a leading 0 reaches the client as a number.
  std::string text = "Q:\ncontent = \"\"\nname = \"b\"\nparent_path = \"\"\nsid = \"1234\"\n";
  // The text brings its own sid and nothing is stored under it yet; the topic is kept under that
  // sid instead of a newly allocated one.
  EXPECT_EQ(call("topic.set", {{"obj", text}})["result"], 1234);
  // With a single sid in it, the whole listing looks like a number and is sent as one, so a client
  // has to accept both forms.
  EXPECT_EQ(call("topic.list")["result"], 1234);
}

}  // namespace
}  // namespace zorv_test
