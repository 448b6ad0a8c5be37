#pragma once
// The open log files of the writer thread: buffering, the open-file limit
// and rotation. Owned and used by the writer thread only.

#include "core/log/writer.hpp"
#include "core/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::log::internal {

struct FileSetLimits {
  size_t buffer_size;
  size_t open_file_limit;
  uint64_t size_limit;
  unsigned rotated_files_kept;
};

FileSetLimits limits_of(const LogWriterConfig& config);

class FileSet {
 public:
  explicit FileSet(FileSetLimits limits) : limits_(limits) {}
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // Flushes every file (failures ignored) and closes it.
  ~FileSet();

  // Appends `bytes` to the file `id`, opening `path` for appending (and
  // creating its directories) when the file is not open, and rotates the
  // file when it has reached the size limit. An error means the bytes are
  // lost; the set stays usable.
  std::expected<void, WriterError> write(FileId id, const std::filesystem::path& path, std::string_view bytes);

  // Writes out every buffer; failures are ignored and the bytes kept for
  // the next attempt.
  void flush_all();
  // flush_all, then closes every file and opens its path again (creating
  // it), most recently used first. Gives the paths that could not be opened,
  // with their errors: those are closed, and their next write tries again.
  std::vector<std::pair<std::filesystem::path, WriterError>> reopen_all();
  // flush_all, then fsync every open file; failures are ignored.
  void sync_all();
  // True when some buffer holds bytes not yet written.
  bool dirty() const;
  size_t open_count() const { return files_.size(); }

 private:
  struct OpenFile {
    FileId id;
    std::filesystem::path path;
    UniqueFd fd;
    std::string buffer;
    uint64_t written;  // size of the file with the buffer included
  };

  OpenFile* find(FileId id);
  std::expected<OpenFile*, WriterError> open(FileId id, const std::filesystem::path& path);
  std::expected<void, WriterError> append(OpenFile& file, std::string_view bytes);
  std::expected<void, WriterError> rotate_front();

  FileSetLimits limits_;
  std::list<OpenFile> files_;  // most recently used first
};

// Creates `dir` and its missing parents with mode 0777 (before the umask).
std::expected<void, WriterError> make_directories(const std::filesystem::path& dir);

}  // namespace core::log::internal
