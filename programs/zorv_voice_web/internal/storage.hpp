#pragma once
// The companion's files below the service's data directory: a recording
// uploaded from the page stored into its topic's audio directory, and the
// files the page reads (a recording to play, a transform's Markdown). Every
// path is reached from a descriptor of the data directory without following
// a symbolic link (core::open_beneath), so a link planted in the tree never
// leads a read or a write elsewhere.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "zorv_voice_web/error.hpp"

namespace zorv_voice_web::internal {

// A sid as the service writes them: 1 to 32 ASCII letters and digits.
bool is_sid(std::string_view text);

// A file name the page may give or read: 1 to 100 of ASCII letters, digits,
// '.', '-' and '_', not starting with '.'.
bool is_plain_file_name(std::string_view text);

// Stores `bytes` as audio/<sid>/<name> below `data_dir`: written under a
// temporary name, synced, and renamed into place only when no file of that
// name exists (a recording is never replaced), the directory synced. A
// symbolic link anywhere on the way is refused; the temporary goes on any
// failure.
Result<void> store_recording(const std::filesystem::path& data_dir, std::string_view sid, std::string_view name,
                             std::string_view bytes);

// The regular file `relative` below `data_dir`, of at most `limit` bytes.
Result<std::string> read_below(const std::filesystem::path& data_dir, const std::string& relative, std::uint64_t limit);

// The regular file `relative` below `data_dir`, opened without following a
// link, and its size.
struct OpenFile {
  core::UniqueFd fd;
  std::uint64_t size = 0;
};
Result<OpenFile> open_below(const std::filesystem::path& data_dir, const std::string& relative);

// Up to `length` bytes of `file` from `offset`; fewer at its end. `relative`
// names it in messages.
Result<std::string> read_at(const OpenFile& file, const std::string& relative, std::uint64_t offset,
                            std::uint64_t length);

}  // namespace zorv_voice_web::internal
