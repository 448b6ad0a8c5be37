#pragma once
// A topic's file directories, audio/<sid>, transforms/<sid> and
// transcripts/<sid>, reached
// from the data directory without following a symbolic link: a link planted
// in their place is foreign, and what it points to is never read, written or
// removed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace zorv_voice::internal {

enum class TopicDir { Audio, Transforms, Transcripts };

// "audio/<sid>", "transforms/<sid>" or "transcripts/<sid>"; sid_text must be a well-formed sid.
std::string topic_dir_relative(TopicDir kind, std::string_view sid_text);

// Opens the directory (creating it and its missing parents first when
// `create`, each made durable as it is created); an errno value when it is
// missing, not a directory, or reached through a symbolic link (ELOOP).
std::expected<core::UniqueFd, int> open_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                                  std::string_view sid_text, bool create);

// Creates the directory with its missing parents, each synced into its
// parent; the errno value of a failure. A symbolic link or a file in the
// way is not the service's: nothing is made through it, and that is no
// failure (a write there is refused later).
std::expected<void, int> create_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                          std::string_view sid_text);

// Removes the regular files in the directory (links to them as links) and
// syncs it; nothing when the directory is missing or reached through a
// symbolic link. The errno value of the first failure (of an open, a
// removal or the sync), after every file was tried.
std::expected<void, int> empty_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                         std::string_view sid_text);

// Removes the directory with everything in it; when a symbolic link stands
// in its place, only the link. Goes on after a failure; an errno value when
// the directory is still there.
std::expected<void, int> remove_topic_dir(const std::filesystem::path& data_dir, TopicDir kind,
                                          std::string_view sid_text);

// Removes the entry `name` of the directory (a link as itself) and syncs the
// directory. Success when the directory or the entry is missing, or a link
// stands in the directory's place; otherwise the errno value of a failure.
std::expected<void, int> remove_topic_file(const std::filesystem::path& data_dir, TopicDir kind,
                                           std::string_view sid_text, std::string_view name);

// Makes the removals of topic directories of this kind durable: one fsync of
// their parent ("audio", "transforms" or "transcripts"). Success when no
// such directory is there (nothing, a link or a file in its place);
// otherwise the errno value of a failure.
std::expected<void, int> sync_topic_dirs(const std::filesystem::path& data_dir, TopicDir kind);

}  // namespace zorv_voice::internal
