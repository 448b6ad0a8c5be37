/*
 * Works out where the data and the search index live from environment variables read on each call,
 * and creates the data directory on request. ensure_data_dir starts from data_dir and returns that
 * same path, or an error with the path and the system's text.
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

std::optional<std::filesystem::path> search_index_file() {
  // Only the exact text "off" disables the index; "OFF" leaves it on.
  if (core::utf8_env("ZORV_SEARCH") == "off") return std::nullopt;
  std::filesystem::path cache;
  // An empty value falls back to the home directory here, whereas data_dir keeps an empty one.
  if (auto value = core::utf8_env("ZORV_CACHE_DIR"); value && !value->empty()) {
    cache = *value;
  } else {
    cache = std::filesystem::path(core::utf8_env("HOME").value_or("/root")) / "zorv/var/cache";
  }
  return cache / "voice" / "search.db";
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
  if (error) {
    return std::unexpected(DataDirError{DataDirError::Kind::CreateFailed,
                                        dir.string() + ": " + core::errno_text(error.value())});
  }
  return dir;
}

}  // namespace zorv_voice
