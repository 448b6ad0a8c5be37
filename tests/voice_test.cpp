// The voice methods end to end: the real server on a temporary socket,
// called over HTTP/1.1 and over h2c, with the data directory checked on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorv_test::Http;
using zorv_test::ServerProcess;

// Each test here runs twice, once per HTTP version, against a server of its own with an empty data
// directory. The helpers call and fail add the service prefix to a method name, send it over the
// version given by GetParam and unwrap either the result or the error. Tests build a small tree of
// folders and topics through these calls, then compare the answers with the files below the data
// directory. Since every server starts empty, sids and whole listings can be compared exactly.
class VoiceMethods : public ::testing::TestWithParam<Http> {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::make_unique<ServerProcess>(std::move(*started));
  }

  // The result of a successful call; fails the test on an error envelope.
  json call(std::string_view method, const json& params = json::object()) {
    json envelope =
        zorv_test::rpc_call(server_->socket_path(), "voiceservice." + std::string(method), params, GetParam());
    EXPECT_TRUE(envelope.contains("result")) << method << ": " << envelope.dump();
    // A missing result has already been recorded as a failure; a null value is returned so that
    // the caller can go on to its own checks.
    return envelope.value("result", json());
  }
  // The error envelope's member of a failing call.
  json fail(std::string_view method, const json& params) {
    json envelope =
        zorv_test::rpc_call(server_->socket_path(), "voiceservice." + std::string(method), params, GetParam());
    EXPECT_TRUE(envelope.contains("error")) << method << ": " << envelope.dump();
    return envelope.value("error", json());
  }
  // The failures tested here share one code and differ in the message alone, so fail's answer can
  // be compared as a whole object.
  static json error(std::string_view message) { return {{"code", -32603}, {"message", message}}; }

  std::vector<std::string> topic_paths() {
    std::vector<std::string> paths;
    for (const json& topic : call("list_all_topics")) {
      // The slash is added even for an empty parent, so a topic at the top level would read
      // "/Name"; the tests that use this file their topics inside folders.
      paths.push_back(topic["parent_path"].get<std::string>() + "/" + topic["name"].get<std::string>());
    }
    // Sorting frees the expectations from the order in which the service lists topics.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  fs::path audio(const json& topic) const { return server_->data_dir() / "audio" / topic["sid"].get<std::string>(); }

  std::unique_ptr<ServerProcess> server_;
};

TEST_P(VoiceMethods, CreateTopicAnswersTheWholeRecordAndRefusesDuplicates) {
  json topic = call("create_topic", {{"name", "Shopping: list"}, {"parent_path", "Home/Errands"}});
  // Object keys are dumped in sorted order, which makes a comparison of the text stable. It also
  // pins the stored name, where the colon of "Shopping: list" has become an underscore.
  EXPECT_EQ(topic.dump(),
            R"({"audio_files":[],"content":"","created_at":0,"name":"Shopping_ list","parent_path":"Home/Errands",)"
            R"("sid":"0001","transforms":[],"updated_at":0})");
  EXPECT_TRUE(fs::is_directory(audio(topic)));
  EXPECT_TRUE(fs::is_directory(server_->data_dir() / "transforms" / "0001"));
  // Uses the stored spelling, not the one first sent, so the duplicate is found by comparing names
  // after the replacement.
  EXPECT_EQ(fail("create_topic", {{"name", "Shopping_ list"}, {"parent_path", "Home/Errands"}}),
            error("Invalid input: Topic already exists"));
  EXPECT_EQ(fail("delete_topic", {{"topic_sid", "../x"}}), error("Not found: Topic ../x not found"));
  EXPECT_EQ(call("delete_topic", {{"topic_sid", "0001"}}), json(true));
  // The path is built from the record saved earlier, so it can still be checked after the topic is
  // gone.
  EXPECT_FALSE(fs::exists(audio(topic)));
  EXPECT_EQ(call("list_all_topics"), json::array());
}

TEST_P(VoiceMethods, FolderRenameMoveAndDeleteCarryTheirSubtree) {
  const json home = call("create_folder", {{"name", "Home"}, {"parent_path", ""}});
  call("create_folder", {{"name", "Errands"}, {"parent_path", "Home"}});
  // Shares its first four letters with Home. Renaming Home must change whole path components only,
  // so "Homework/Essay" has to stay as it is while "Home/List" becomes "Work/List".
  call("create_folder", {{"name", "Homework"}, {"parent_path", ""}});
  call("create_topic", {{"name", "List"}, {"parent_path", "Home"}});
  const json milk = call("create_topic", {{"name", "Milk"}, {"parent_path", "Home/Errands"}});
  call("create_topic", {{"name", "Essay"}, {"parent_path", "Homework"}});
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the next call.
  std::ofstream(audio(milk) / "take1.wav") << "RIFF";

  const std::string sid = home["sid"];
  EXPECT_EQ(call("rename_folder", {{"folder_sid", sid}, {"new_name", "Work"}})["name"], "Work");
  EXPECT_EQ(topic_paths(), (std::vector<std::string>{"Homework/Essay", "Work/Errands/Milk", "Work/List"}));

  // After the rename Errands lies below the folder being moved, so this destination would cut the
  // subtree off from the root.
  EXPECT_EQ(fail("move_folder", {{"folder_sid", sid}, {"dest_path", "Work/Errands"}}),
            error("Invalid input: Cannot move a folder into itself or one of its descendants"));
  EXPECT_EQ(call("move_folder", {{"folder_sid", sid}, {"dest_path", "Homework"}})["parent_path"], "Homework");
  EXPECT_EQ(topic_paths(),
            (std::vector<std::string>{"Homework/Essay", "Homework/Work/Errands/Milk", "Homework/Work/List"}));

  EXPECT_EQ(call("delete_folder", {{"folder_sid", sid}}), json(true));
  EXPECT_EQ(topic_paths(), std::vector<std::string>{"Homework/Essay"});
  // Three folders were created; deleting the renamed one also takes Errands, which leaves
  // Homework.
  EXPECT_EQ(call("list_all_folders").size(), 1u);
  EXPECT_FALSE(fs::exists(audio(milk)));
  EXPECT_EQ(fail("delete_folder", {{"folder_sid", sid}}), error("Not found: Folder " + sid + " not found"));
}

TEST_P(VoiceMethods, AudioFilesAreRecordedByBaseNameAndRemovedOneAtATime) {
  const json topic = call("create_topic", {{"name", "Note"}, {"parent_path", ""}});
  const std::string sid = topic["sid"];
  EXPECT_EQ(call("get_audio_path", {{"topic_sid", sid}}), audio(topic).string());
  std::ofstream(audio(topic) / "take1.wav") << "RIFF";
  std::ofstream(audio(topic) / "take1.ogg") << "OggS";

  // Both files have the base name take1, so the second registration replaces the entry of the
  // first: one entry remains, and it names the .ogg file. Neither file on disk is touched.
  call("register_audio", {{"topic_sid", sid}, {"filename", "take1.wav"}, {"format", "wav"}, {"size", 4}});
  json registered =
      call("register_audio", {{"topic_sid", sid}, {"filename", "take1.ogg"}, {"format", "ogg"}, {"size", 4}});
  ASSERT_EQ(registered["audio_files"].size(), 1u);
  EXPECT_EQ(registered["audio_files"][0]["filename"], "take1.ogg");

  // The entry names take1.ogg, yet asking for take1.wav removes it, since the base names match. On
  // disk only the file that was named goes.
  json deleted = call("delete_audio", {{"topic_sid", sid}, {"filename", "take1.wav"}});
  EXPECT_EQ(deleted["audio_files"], json::array());
  EXPECT_FALSE(fs::exists(audio(topic) / "take1.wav"));
  EXPECT_TRUE(fs::exists(audio(topic) / "take1.ogg"));
  // For topic 0001 this name would lead back to the .ogg file that still exists, so the refusal
  // does not come from a file being absent.
  EXPECT_EQ(fail("delete_audio", {{"topic_sid", sid}, {"filename", "../0001/take1.ogg"}}),
            error("Not found: Audio file ../0001/take1.ogg not found"));
  EXPECT_TRUE(fs::exists(audio(topic) / "take1.ogg"));

  // A reset empties the directory of files, including take1.ogg, which no longer has an entry, but
  // leaves a subdirectory in place.
  fs::create_directories(audio(topic) / "keep");
  call("save_content", {{"topic_sid", sid}, {"content", "  hello  "}});
  json reset = call("reset_topic", {{"topic_sid", sid}});
  EXPECT_EQ(reset["content"], "");
  EXPECT_EQ(reset["sid"], sid);
  EXPECT_FALSE(fs::exists(audio(topic) / "take1.ogg"));
  EXPECT_TRUE(fs::is_directory(audio(topic) / "keep"));
}

TEST_P(VoiceMethods, RestoreTransformWritesTheMarkdownAndItsEntry) {
  const json topic = call("create_topic", {{"name", "Note"}, {"parent_path", ""}});
  const std::string sid = topic["sid"];
  // Holds quotes, line feeds and a letter of two bytes in UTF-8, so the size compared below is 25
  // bytes for 24 characters.
  const std::string markdown = "# Minutes\n\n- \"quoted\" \u00fc\n";
  json restored = call("restore_transform", {{"topic_sid", sid}, {"style", "meeting"}, {"markdown", markdown}});
  ASSERT_EQ(restored["transforms"].size(), 1u) << restored.dump();
  EXPECT_EQ(restored["transforms"][0]["style"], "meeting");
  EXPECT_EQ(restored["transforms"][0]["filename"], "meeting.md");
  EXPECT_EQ(restored["transforms"][0]["size"], markdown.size());
  std::ifstream file(server_->data_dir() / "transforms" / sid / "meeting.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), markdown);
  EXPECT_EQ(call("list_all_topics")[0]["transforms"], restored["transforms"]);
  EXPECT_EQ(fail("restore_transform", {{"topic_sid", "zzzz"}, {"style", "meeting"}, {"markdown", "x"}}),
            error("Not found: Topic zzzz not found"));
}

TEST_P(VoiceMethods, LookupsAnswerByPathAndSid) {
  call("create_folder", {{"name", "Home"}, {"parent_path", ""}});
  const json milk = call("create_topic", {{"name", "Milk"}, {"parent_path", "Home"}});
  // No folder Ghost exists. The service accepts the topic anyway, and its parent then appears
  // under missing_folders instead of folders.
  call("create_topic", {{"name", "Lost"}, {"parent_path", "Ghost"}});
  const json none = json::array();
  // The braces around milk make an array of one topic; the lookup gives the topic itself and no
  // folders.
  EXPECT_EQ(call("get_by_path", {{"path", "Home/Milk"}}),
            (json{{"folders", none}, {"missing_folders", none}, {"topics", {milk}}}));
  const json top = call("list_children", {{"path", ""}});
  ASSERT_EQ(top["folders"].size(), 1u);
  EXPECT_EQ(top["folders"][0]["name"], "Home");
  EXPECT_EQ(top["missing_folders"], json{"Ghost"});
  EXPECT_EQ(top["topics"], none);
  EXPECT_EQ(call("get_by_sid", {{"sid", milk["sid"]}})["topics"], json{milk});
  // A path that matches nothing is a success with three empty lists, whereas a missing parameter
  // is an error.
  EXPECT_EQ(call("get_by_path", {{"path", "Nowhere"}}),
            (json{{"folders", none}, {"missing_folders", none}, {"topics", none}}));
  EXPECT_EQ(fail("list_children", json::object()), error("Missing required parameter: path"));
}

// The generator supplies the last part of each test's name, so a failure shows which HTTP version
// it happened on.
INSTANTIATE_TEST_SUITE_P(Transports, VoiceMethods, ::testing::Values(Http::V1, Http::V2),
                         [](const auto& info) { return info.param == Http::V1 ? "Http1" : "H2c"; });

}  // namespace
