#pragma once
// The data directory, the per-topic file directories, the name rule and the
// path rules of the folder tree. The tree exists only in `parent_path` texts:
// a record is in folder F when its parent_path equals F's full path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice {

// Budget of a recursive folder deletion: subfolders down to 63 levels below
// the deleted folder are removed; one at level 64 stops the deletion.
inline constexpr std::uint32_t MAX_FOLDER_DEPTH = 64;

// Resolved anew on each call: ZORV_VOICE_DATA when set and valid UTF-8
// (unchanged, empty included), otherwise HOME (or "/root" when HOME is unset
// or not UTF-8) joined with "zorv/var/voice". No tilde expansion.
std::filesystem::path data_dir();

// Why the data directory could not be made ready.
struct DataDirError {
  enum class Kind { CreateFailed };
  Kind kind;
  std::string detail;  // "{path}: Permission denied (os error 13)"

  // "failed to create data directory: " followed by the detail.
  std::string message() const;
};

// Resolves the data directory and creates it with all missing parents
// (mode 0777 before the umask). For start-up; an empty path is left as is.
std::expected<std::filesystem::path, DataDirError> ensure_data_dir();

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
std::optional<std::string> rebase(std::string_view path, std::string_view old_prefix,
                                  std::string_view new_prefix);

// After a folder's full path changed from old_path to new_path: every
// readable folder, then every readable topic, whose parent_path lies within
// old_path gets the rebased path and is saved at once. The first failed save
// stops it (Internal, the store's text); what was saved stays saved.
std::expected<void, HandlerError> rebase_descendants(const quarn::Store<Folder>& folders,
                                                     const quarn::Store<Topic>& topics, std::string_view old_path,
                                                     std::string_view new_path);

}  // namespace zorv_voice
