#pragma once
// A topic's two file directories, audio/<sid> and transforms/<sid>, reached
// from the data directory without following a symbolic link: a link planted
// in their place is foreign, and what it points to is never read, written or
// removed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace zorv_voice::internal {

enum class TopicDir { Audio, Transforms };

// "audio/<sid>" or "transforms/<sid>"; sid_text must be a well-formed sid.
std::string topic_dir_relative(TopicDir kind, std::string_view sid_text);

// Opens the directory (creating it and its missing parents first when
// `create`, each made durable as it is created); an errno value when it is
// missing, not a directory, or reached through a symbolic link (ELOOP).
std::expected<core::UniqueFd, int> open_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                                  std::string_view sid_text, bool create);

// Creates the directory with its missing parents, durably; failures are
// ignored.
void create_topic_dir(const std::filesystem::path& data_dir, TopicDir kind, std::string_view sid_text);

// Removes the regular files in the directory (links to them as links) and
// syncs it; nothing when the directory cannot be opened as above. Errors
// are ignored.
void empty_topic_dir(const std::filesystem::path& data_dir, TopicDir kind, std::string_view sid_text);

// Removes the directory with everything in it; when a symbolic link stands
// in its place, only the link. Errors are ignored.
void remove_topic_dir(const std::filesystem::path& data_dir, TopicDir kind, std::string_view sid_text);

// Makes the removals of topic directories of this kind durable: one fsync of
// their parent ("audio" or "transforms"). Success when no such directory is
// there (nothing, a link or a file in its place); otherwise the errno value
// of a failure.
std::expected<void, int> sync_topic_dirs(const std::filesystem::path& data_dir, TopicDir kind);

}  // namespace zorv_voice::internal
