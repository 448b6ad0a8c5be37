#pragma once
// The path operations that touch the file system or the stores: the data
// directory, directory creation, and carrying a folder's new path into the
// records below it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice {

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

// After a folder's full path changed from old_path to new_path: every
// readable folder, then every readable topic, whose parent_path lies within
// old_path gets the rebased path and is saved at once. The first failed save
// stops it (Internal, the store's text); what was saved stays saved.
std::expected<void, HandlerError> rebase_descendants(const quarn::Store<Folder>& folders,
                                                     const quarn::Store<Topic>& topics, std::string_view old_path,
                                                     std::string_view new_path);

}  // namespace zorv_voice
