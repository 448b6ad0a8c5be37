#pragma once
// The path rules of the folder tree and the per-topic file directories, on
// texts only: nothing here touches the file system or a store. The tree
// exists only in `parent_path` texts: a record is in folder F when its
// parent_path equals F's full path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorv_voice/records.hpp"

namespace zorv_voice {

// Budget of a recursive folder deletion: subfolders down to 63 levels below
// the deleted folder are removed; one at level 64 stops the deletion.
inline constexpr std::uint32_t MAX_FOLDER_DEPTH = 64;

// <data_dir>/audio/<sid> and <data_dir>/transforms/<sid>. The caller must
// have checked that sid_text is a well-formed sid, so that it names one
// directory level and nothing else.
std::filesystem::path audio_dir(const std::filesystem::path& data_dir, std::string_view sid_text);
std::filesystem::path transforms_dir(const std::filesystem::path& data_dir, std::string_view sid_text);

// The name rule for folder, topic and transform-file names: characters that
// are not letters, digits, space, '-' or '_' become '_'; spaces are trimmed
// at both ends, each pair of spaces becomes one; empty gives "untitled";
// the result keeps at most 100 scalar values. Invalid UTF-8 bytes count as
// characters to replace.
std::string clean_name(std::string_view name);

// parent_path + "/" + name, or name alone at the top level.
std::string full_path(std::string_view parent_path, std::string_view name);
inline std::string full_path(const Folder& folder) { return full_path(folder.parent_path, folder.name); }

// True when path equals folder_path or lies below it ("Home/Errands" and
// "Home" are within "Home", "Homework" is not). Bytewise.
bool is_within(std::string_view path, std::string_view folder_path);

// path with old_prefix swapped for new_prefix when path is within old_prefix;
// nothing otherwise.
std::optional<std::string> rebase(std::string_view path, std::string_view old_prefix, std::string_view new_prefix);

}  // namespace zorv_voice
