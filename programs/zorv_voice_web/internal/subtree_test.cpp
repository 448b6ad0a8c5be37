/*
 * Checks the subtree counts on one small tree, where "Workshop" shares its first letters with
 * "Work" without lying below it.
 */
#include "zorv_voice_web/internal/subtree.hpp"

#include <gtest/gtest.h>

namespace zorv_voice_web::internal {
namespace {

using nlohmann::json;

TEST(Subtree, CountsWhatLiesAtOrBelowThePath) {
  const json folders = json::parse(R"([
    {"name": "Work", "parent_path": ""}, {"name": "Meetings", "parent_path": "Work"},
    {"name": "Old", "parent_path": "Work/Meetings"}, {"name": "Workshop", "parent_path": ""},
    {"name": "Inner", "parent_path": "Workshop"}])");
  const json topics = json::parse(R"([
    {"name": "a", "parent_path": "Work", "audio_files": [{}, {}]},
    {"name": "b", "parent_path": "Work/Meetings/Old", "audio_files": [{}]},
    {"name": "c", "parent_path": "Workshop", "audio_files": [{}]},
    {"name": "d", "parent_path": "", "audio_files": []},
    {"name": "e", "parent_path": "Work/Gone"}])");
  // Folders Meetings and Old; topics a, b and e; recordings 2 + 1 + 0, as e has no audio_files at
  // all.
  EXPECT_EQ(count_subtree(folders, topics, "Work"), (SubtreeCount{2, 3, 3}));
  EXPECT_EQ(count_subtree(folders, topics, "Work/Meetings"), (SubtreeCount{1, 1, 1}));
  EXPECT_EQ(count_subtree(folders, topics, "Workshop"), (SubtreeCount{1, 1, 1}));
  // An object in place of the topic array is passed over without an error.
  EXPECT_EQ(count_subtree(json::array(), json::object(), "Work"), (SubtreeCount{}));
}

}  // namespace
}  // namespace zorv_voice_web::internal
