// The data directory as a hostile local user may rearrange it: a topic's
// audio or transforms directory replaced by a symbolic link to a directory
// outside, a plain file where a type directory should be, an empty data
// directory setting, and transform files with long names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using nlohmann::json;
using zorv_test::FakeProvider;
using zorv_test::ServerProcess;

// A server whose only provider is a fake, a topic with content, and a
// scratch directory outside the data directory holding a file that must
// survive every call.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start(zorv_test::only_provider(fake_));
    ASSERT_TRUE(started.has_value()) << started.error();
    server_.emplace(std::move(*started));
    write_file(outside() / "victim.wav", "keep");
    sid_ = zorv_test::sid_text(result("create_topic", {{"name", "Notes"}, {"parent_path", "Home"}})["sid"]);
    ASSERT_FALSE(sid_.empty());
    result("save_content", {{"topic_sid", sid_}, {"content", "some words"}});
  }

  fs::path outside() const { return server_->root() / "outside"; }
  fs::path topic_dir(std::string_view kind) const { return server_->data_dir() / kind / sid_; }

  // Puts a link to the outside directory where the topic's directory is.
  void plant(std::string_view kind) {
    fs::remove_all(topic_dir(kind));
    fs::create_directory_symlink(outside(), topic_dir(kind));
  }

  json result(std::string_view method, const json& params) {
    return zorv_test::voice_result(server_->socket_path(), method, params);
  }
  std::string error(std::string_view method, const json& params) {
    return zorv_test::voice_error(server_->socket_path(), method, params);
  }

  // The outside directory holds exactly the victim file, unchanged.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(outside() / "victim.wav"), "keep");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside())) ++entries;
    EXPECT_EQ(entries, 1u);
  }

  FakeProvider fake_;
  std::optional<ServerProcess> server_;
  std::string sid_;
  core::testing::TempDir scratch_dir_;
  const fs::path scratch_topics_ = scratch_dir_.path() / "topic";
};

TEST_F(PlantedLinks, ResetLeavesWhatTheLinksPointToAlone) {
  plant("audio");
  plant("transforms");
  json topic = result("reset_topic", {{"topic_sid", sid_}});
  EXPECT_EQ(topic["content"], "");
  expect_outside_untouched();
}

TEST_F(PlantedLinks, ResetStillRemovesLinksInsideTheRealDirectories) {
  fs::create_symlink(outside() / "victim.wav", topic_dir("audio") / "link.wav");
  write_file(topic_dir("audio") / "take1.wav", "a");
  result("reset_topic", {{"topic_sid", sid_}});
  EXPECT_FALSE(fs::exists(topic_dir("audio") / "take1.wav"));
  EXPECT_FALSE(fs::is_symlink(topic_dir("audio") / "link.wav"));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, TransformRefusesToWriteThroughALink) {
  plant("transforms");
  fake_.push(FakeProvider::completion("- summary"));
  EXPECT_EQ(error("transform_content", {{"topic_sid", sid_}, {"style", "summary"}}),
            "Internal error: Failed to save transform: transforms/" + sid_ + " is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(topic_dir("transforms")));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, DeleteAudioFindsNothingThroughALink) {
  plant("audio");
  result("register_audio", {{"topic_sid", sid_}, {"filename", "victim.wav"}, {"format", "wav"}, {"size", 4}});
  EXPECT_EQ(error("delete_audio", {{"topic_sid", sid_}, {"filename", "victim.wav"}}),
            "Not found: Audio file victim.wav not found");
  expect_outside_untouched();
}

TEST_F(PlantedLinks, DeleteTopicAndFolderRemoveOnlyTheLinks) {
  plant("audio");
  plant("transforms");
  EXPECT_EQ(result("delete_topic", {{"topic_sid", sid_}}), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(topic_dir("audio"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(topic_dir("transforms"))));
  expect_outside_untouched();

  const std::string folder =
      zorv_test::sid_text(result("create_folder", {{"name", "Home"}, {"parent_path", ""}})["sid"]);
  sid_ = zorv_test::sid_text(result("create_topic", {{"name", "Again"}, {"parent_path", "Home"}})["sid"]);
  plant("audio");
  EXPECT_EQ(result("delete_folder", {{"folder_sid", folder}}), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(topic_dir("audio"))));
  expect_outside_untouched();
}

TEST_F(PlantedLinks, NewTopicDirectoriesAreNotMadeThroughALinkedParent) {
  fs::remove_all(server_->data_dir() / "audio");
  fs::create_directory_symlink(outside(), server_->data_dir() / "audio");
  const std::string sid = zorv_test::sid_text(result("create_topic", {{"name", "Other"}, {"parent_path", ""}})["sid"]);
  result("get_audio_path", {{"topic_sid", sid}});
  expect_outside_untouched();
  EXPECT_TRUE(fs::is_directory(server_->data_dir() / "transforms" / sid));
}

TEST_F(PlantedLinks, LongStyleNamesAreSaved) {
  // 63 four-byte letters: a cleaned name of 252 bytes, a file name of 255.
  std::string style;
  for (int i = 0; i < 63; ++i) style += "\xF0\x9D\x92\x9C";  // U+1D49C, a letter
  fake_.push(FakeProvider::completion("long"));
  json topic = result("transform_content", {{"topic_sid", sid_}, {"style", style}});
  ASSERT_EQ(topic["transforms"].size(), 1u) << topic.dump();
  EXPECT_EQ(read_file(topic_dir("transforms") / (style + ".md")), "long");
  // Nothing but the transform file is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(topic_dir("transforms"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The store's own files: a link in place of an object file, of the sid
// counter or of the topic directory is foreign. Reads find nothing there,
// writes fail, removals take only the link.
TEST_F(PlantedLinks, TheStoreNeverReachesThroughALink) {
  const fs::path data = server_->data_dir();
  const auto call = [&](std::string_view method, const json& params) {
    return zorv_test::rpc_call(server_->socket_path(), std::string(method), params);
  };
  std::string text = call("topic.get", {{"sid", sid_}})["result"].get<std::string>();
  const std::string quoted = "\"" + sid_ + "\"";
  text.replace(text.find(quoted), quoted.size(), "\"zzzz\"");

  // An object file.
  fs::create_symlink(outside() / "victim.wav", data / "topic" / "zzzz.qtoml");
  EXPECT_EQ(call("topic.get", {{"sid", "zzzz"}})["error"]["message"], "object not found: zzzz");
  EXPECT_EQ(call("topic.exists", {{"sid", "zzzz"}})["result"], false);
  EXPECT_EQ(zorv_test::listed_sids(call("topic.list", json::object())["result"]), std::vector<std::string>{sid_});
  EXPECT_EQ(result("list_all_topics", json::object()).size(), 1u);
  EXPECT_EQ(call("topic.set", {{"obj", text}})["error"]["message"], "io error: topic/zzzz.qtoml is a symbolic link");
  EXPECT_EQ(call("topic.delete", {{"sid", "zzzz"}})["result"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "topic" / "zzzz.qtoml")));
  expect_outside_untouched();

  // The sid counter.
  const std::string counter = read_file(data / ".meta" / "0");
  fs::remove(data / ".meta" / "0");
  fs::create_symlink(outside() / "victim.wav", data / ".meta" / "0");
  EXPECT_THAT(error("create_topic", {{"name", "More"}, {"parent_path", "Home"}}),
              ::testing::EndsWith("io error: .meta/0 is a symbolic link"));
  expect_outside_untouched();
  fs::remove(data / ".meta" / "0");
  write_file(data / ".meta" / "0", counter);

  // The topic directory: the outside directory gets a topic file of its own.
  fs::rename(data / "topic", scratch_topics_);
  fs::create_directory_symlink(outside(), data / "topic");
  fs::copy_file(scratch_topics_ / (sid_ + ".qtoml"), outside() / (sid_ + ".qtoml"));
  EXPECT_EQ(call("topic.get", {{"sid", sid_}})["error"]["message"], "object not found: " + sid_);
  EXPECT_TRUE(zorv_test::listed_sids(call("topic.list", json::object())["result"]).empty());
  EXPECT_EQ(result("list_all_topics", json::object()).size(), 0u);
  EXPECT_EQ(call("topic.delete", {{"sid", sid_}})["result"], true);
  EXPECT_EQ(call("topic.set", {{"obj", text}})["error"]["message"], "io error: topic is a symbolic link");
  EXPECT_THAT(error("create_topic", {{"name", "More"}, {"parent_path", "Home"}}),
              ::testing::EndsWith("io error: topic is a symbolic link"));
  EXPECT_EQ(read_file(outside() / (sid_ + ".qtoml")), read_file(scratch_topics_ / (sid_ + ".qtoml")));
  fs::remove(outside() / (sid_ + ".qtoml"));
  expect_outside_untouched();
}

// A plain file where the topic directory should be: nothing exists at any
// topic path, so get finds nothing and delete has nothing to do.
TEST(DataDirectoryShape, PlainFileInPlaceOfATypeDirectory) {
  auto started = ServerProcess::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  write_file(started->data_dir() / "topic", "not a directory");
  const auto socket = started->socket_path();
  EXPECT_EQ(zorv_test::rpc_call(socket, "topic.get", {{"sid", "0001"}})["error"]["message"], "object not found: 0001");
  EXPECT_EQ(zorv_test::rpc_call(socket, "topic.delete", {{"sid", "0001"}})["result"], true);
  EXPECT_EQ(zorv_test::rpc_call(socket, "topic.exists", {{"sid", "0001"}})["result"], false);
  EXPECT_EQ(zorv_test::rpc_call(socket, "voiceservice.delete_topic", {{"topic_sid", "0001"}})["result"], true);
}

// An empty ZORV_VOICE_DATA puts everything below the working directory.
TEST(DataDirectoryShape, EmptyDataDirectoryIsTheWorkingDirectory) {
  auto started = ServerProcess::start({{{"ZORV_VOICE_DATA", ""}}});
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto socket = started->socket_path();
  json created = zorv_test::rpc_call(socket, "voiceservice.create_topic", {{"name", "Here"}, {"parent_path", ""}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string sid = created["result"]["sid"].get<std::string>();
  EXPECT_TRUE(fs::exists(started->root() / "topic" / (sid + ".qtoml")));
  EXPECT_TRUE(fs::is_directory(started->root() / "audio" / sid));
  EXPECT_EQ(zorv_test::rpc_call(socket, "voiceservice.get_audio_path", {{"topic_sid", sid}})["result"], "audio/" + sid);
  json folder =
      zorv_test::rpc_call(socket, "folder.set", {{"obj", zorv_test::rpc_call(socket, "folder.new")["result"]}});
  EXPECT_FALSE(zorv_test::sid_text(folder["result"]).empty()) << folder.dump();
}

}  // namespace
