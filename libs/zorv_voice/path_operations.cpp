/*
 * Turns environment variables into the data directory, the search index and trash paths and the
 * contributor id, keeping no results between calls. The index and trash paths share one cache
 * directory helper, so they move together. Only ensure_data_dir changes the file system.
 */
#include "zorv_voice/path_operations.hpp"

#include <system_error>

#include "core/sys_error.hpp"
#include "core/utf8.hpp"

namespace zorv_voice {

std::filesystem::path data_dir() {
  if (auto value = core::utf8_env("ZORV_VOICE_DATA")) return std::filesystem::path(*value);
  const std::string home = core::utf8_env("HOME").value_or("/root");
  return std::filesystem::path(home) / "zorv/var/voice";
}

namespace {

std::filesystem::path cache_dir() {
  // An empty value counts as unset here, whereas data_dir takes an empty ZORV_VOICE_DATA as it is.
  if (auto value = core::utf8_env("ZORV_CACHE_DIR"); value && !value->empty()) return *value;
  return std::filesystem::path(core::utf8_env("HOME").value_or("/root")) / "zorv/var/cache";
}

}  // namespace

std::optional<std::filesystem::path> search_index_file() {
  if (core::utf8_env("ZORV_SEARCH") == "off") return std::nullopt;
  return cache_dir() / "voice" / "search.db";
}

std::filesystem::path trash_dir() { return cache_dir() / "voice" / "trash"; }

std::expected<std::optional<std::uint16_t>, std::string> contributor_id_from_env() {
  const std::optional<std::string> value = core::utf8_env("ZORV_CONTRIBUTOR_ID");
  if (!value || value->empty()) return std::nullopt;
  const std::string invalid = "ZORV_CONTRIBUTOR_ID must be a number from 0 to 998, not '" + *value + "'";
  // Digits only and at most three of them, so std::stoi below can neither throw nor overflow. "-1"
  // and "1000" stop here, "007" gives 7, and "999" passes but fails the range check.
  if (value->size() > 3 || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(invalid);
  }
  const int id = std::stoi(*value);
  if (id > 998) return std::unexpected(invalid);
  return static_cast<std::uint16_t>(id);
}

std::string DataDirError::message() const {
  switch (kind) {
    case Kind::CreateFailed: break;
  }
  return "failed to create data directory: " + detail;
}

std::expected<std::filesystem::path, DataDirError> ensure_data_dir() {
  std::filesystem::path dir = data_dir();
  if (dir.empty()) return dir;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // A directory that already exists is no error, so repeated calls succeed.
  if (error) {
    return std::unexpected(
        DataDirError{DataDirError::Kind::CreateFailed, dir.string() + ": " + core::errno_text(error.value())});
  }
  return dir;
}

}  // namespace zorv_voice
