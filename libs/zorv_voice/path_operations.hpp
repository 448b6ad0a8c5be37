#pragma once
// The path operations that touch the file system: the data directory and
// its creation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv_voice {

// Resolved anew on each call: ZORV_VOICE_DATA when set and valid UTF-8
// (unchanged, empty included), otherwise HOME (or "/root" when HOME is unset
// or not UTF-8) joined with "zorv/var/voice". No tilde expansion.
std::filesystem::path data_dir();

// The search index file, a cache kept outside the data directory: nothing
// when ZORV_SEARCH is "off"; else ZORV_CACHE_DIR when set, not empty and
// valid UTF-8, otherwise HOME (or "/root") joined with "zorv/var/cache",
// followed by "voice/search.db".
std::optional<std::filesystem::path> search_index_file();

// Where deleted topics' audio, transform and transcript directories are
// kept for a while, outside the data directory (a file-sync engine must
// not carry them): the cache directory as for search_index_file (also when
// search is off), followed by "voice/trash".
std::filesystem::path trash_dir();

// This device's contributor id from ZORV_CONTRIBUTOR_ID: nothing when it
// is unset or empty; the error text when it is not a decimal number from 0
// to 998.
std::expected<std::optional<std::uint16_t>, std::string> contributor_id_from_env();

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

}  // namespace zorv_voice
