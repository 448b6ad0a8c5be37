#pragma once
// What deleting a folder removes, counted as zorvctl's `rm -r` counts it
// for its confirmation: the folders and topics at or below its path and the
// topics' recordings.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace zorv_voice_web::internal {

struct SubtreeCount {
  std::size_t folders = 0;  // below the folder, itself not counted
  std::size_t topics = 0;
  std::size_t audio_files = 0;
  bool operator==(const SubtreeCount&) const = default;
};

// Counts in the answers of list_all_folders and list_all_topics.
SubtreeCount count_subtree(const nlohmann::json& folders, const nlohmann::json& topics, std::string_view path);

}  // namespace zorv_voice_web::internal
