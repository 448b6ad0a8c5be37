/*
 * Counts the folders, topics and recordings under a path from two JSON listings. Each record is
 * judged by its parent path alone, so the listings may come in whatever order, and one that is not
 * an array counts as nothing.
 */
#include "zorv_voice_web/internal/subtree.hpp"

#include <string>

namespace zorv_voice_web::internal {
namespace {

// True when a record whose parent path is `parent` lies in the folder
// `path` or below it.
bool within(std::string_view parent, std::string_view path) {
  // The '/' test keeps siblings apart: for "Work", the parent "Work/Meetings" has '/' at index 4
  // and counts, while "Workshop" has 's' there.
  return parent == path || (parent.size() > path.size() && parent.starts_with(path) && parent[path.size()] == '/');
}

// The view points into the record, which must outlive it.
std::string_view parent_of(const nlohmann::json& record) {
  const auto found = record.find("parent_path");
  return found != record.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                     : std::string_view("\n");  // matches no path
}

}  // namespace

SubtreeCount count_subtree(const nlohmann::json& folders, const nlohmann::json& topics, std::string_view path) {
  SubtreeCount count;
  if (folders.is_array()) {
    for (const nlohmann::json& folder : folders) count.folders += within(parent_of(folder), path) ? 1 : 0;
  }
  if (topics.is_array()) {
    for (const nlohmann::json& topic : topics) {
      if (!within(parent_of(topic), path)) continue;
      ++count.topics;
      const auto audio = topic.find("audio_files");
      if (audio != topic.end() && audio->is_array()) count.audio_files += audio->size();
    }
  }
  return count;
}

}  // namespace zorv_voice_web::internal
