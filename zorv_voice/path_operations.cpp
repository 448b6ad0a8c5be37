#include "zorv_voice/path_operations.hpp"

#include <system_error>

#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice {
namespace {

template <class R>
std::expected<void, HandlerError> rebase_all(const quarn::Store<R>& store, std::string_view old_path,
                                             std::string_view new_path) {
  for (auto& [sid, record] : internal::read_all(store)) {
    auto rebased = rebase(record.parent_path, old_path, new_path);
    if (!rebased) continue;
    record.parent_path = std::move(*rebased);
    TRY(internal::save(store, record));
  }
  return {};
}

}  // namespace

std::filesystem::path data_dir() {
  if (auto value = core::utf8_env("ZORV_VOICE_DATA")) return std::filesystem::path(*value);
  const std::string home = core::utf8_env("HOME").value_or("/root");
  return std::filesystem::path(home) / "zorv/var/voice";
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

std::expected<void, HandlerError> rebase_descendants(const quarn::Store<Folder>& folders,
                                                     const quarn::Store<Topic>& topics, std::string_view old_path,
                                                     std::string_view new_path) {
  TRY(rebase_all(folders, old_path, new_path));
  return rebase_all(topics, old_path, new_path);
}

}  // namespace zorv_voice
