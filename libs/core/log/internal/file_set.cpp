/*
 * Collects log bytes in one buffer per open file, writes them to descriptors opened for appending,
 * and renames or deletes files that reach the size limit. A write looks the file up or opens it,
 * appends through the buffer, then rotates if the size calls for it. The order of the list is
 * shared state: lookup and opening both leave the file in use at the front, so eviction takes the
 * back and rotation takes the front.
 */
#include "core/log/internal/file_set.hpp"

#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace core::log::internal {
namespace {

WriterError io_error(int error_number) { return WriterError{WriterError::Kind::Io, errno_text(error_number)}; }

std::string numbered(const std::filesystem::path& path, unsigned number) {
  return path.native() + "." + std::to_string(number);
}

// Writes out the buffer of `fd`; on failure the unwritten rest stays.
std::expected<void, WriterError> flush_buffer(int fd, std::string& buffer) {
  size_t done = 0;
  auto written = core::write_all(fd, buffer, &done);
  // Runs before the error check, so that after a partial write only the unwritten tail is tried
  // again and no byte goes out twice.
  buffer.erase(0, done);
  if (!written) return std::unexpected(io_error(written.error().errno_value));
  return {};
}

}  // namespace

// An open-file limit of 0 is raised to 1: open() evicts until the list fits the limit, and with 0
// it would evict the entry it is about to return.
FileSetLimits limits_of(const LogWriterConfig& config) {
  return FileSetLimits{config.buffer_size, std::max<size_t>(config.open_file_limit, 1), config.size_limit,
                       config.rotated_files_kept};
}

// For "/a/b" this creates "/a", then "/a/b". EEXIST passes even when the name belongs to a regular
// file; the mkdir below it then fails with ENOTDIR.
std::expected<void, WriterError> make_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return {};
}

FileSet::~FileSet() { flush_all(); }

std::expected<void, WriterError> FileSet::write(FileId id, const std::filesystem::path& path, std::string_view bytes) {
  OpenFile* file = find(id);
  if (file == nullptr) file = TRY(open(id, path));
  TRY(append(*file, bytes));
  // Counts buffered bytes too, so rotation follows the logical size. With a limit of 100, a file
  // at 95 takes a write of 10 whole and rotates at 105: records are not split across files.
  file->written += bytes.size();
  if (file->written >= limits_.size_limit) return rotate_front();
  return {};
}

void FileSet::flush_all() {
  for (auto& file : files_) {
    if (!file.buffer.empty()) (void)flush_buffer(file.fd.get(), file.buffer);
  }
}

std::vector<std::pair<std::filesystem::path, WriterError>> FileSet::reopen_all() {
  flush_all();
  std::vector<std::pair<FileId, std::filesystem::path>> closed;
  // Saves ids and paths before clear() destroys the entries. Paths renamed from outside in the
  // meantime then get new files.
  for (auto& file : files_) closed.emplace_back(file.id, std::move(file.path));
  files_.clear();
  std::vector<std::pair<std::filesystem::path, WriterError>> failed;
  // Opened least recently used first: each open goes to the front.
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    if (auto opened = open(it->first, it->second); !opened) failed.emplace_back(std::move(it->second), opened.error());
  }
  return failed;
}

void FileSet::sync_all() {
  flush_all();
  for (auto& file : files_) (void)::fsync(file.fd.get());
}

bool FileSet::dirty() const {
  return std::ranges::any_of(files_, [](const OpenFile& file) { return !file.buffer.empty(); });
}

FileSet::OpenFile* FileSet::find(FileId id) {
  auto it = std::ranges::find(files_, id, &OpenFile::id);
  if (it == files_.end()) return nullptr;
  // splice relinks the node without copying it, so the buffer and descriptor stay in place.
  if (it != files_.begin()) files_.splice(files_.begin(), files_, it);
  return &files_.front();
}

std::expected<FileSet::OpenFile*, WriterError> FileSet::open(FileId id, const std::filesystem::path& path) {
  TRY(make_directories(path.parent_path()));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_error(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(io_error(errno));
  // Starting from the size on disk makes the limit count what was in the file before this open.
  files_.push_front(OpenFile{id, path, std::move(fd), {}, static_cast<uint64_t>(status.st_size)});
  files_.front().buffer.reserve(limits_.buffer_size);
  while (files_.size() > limits_.open_file_limit) {
    (void)flush_buffer(files_.back().fd.get(), files_.back().buffer);
    files_.pop_back();
  }
  return &files_.front();
}

std::expected<void, WriterError> FileSet::append(OpenFile& file, std::string_view bytes) {
  // With a buffer of 16 holding 10 bytes, 7 more force a flush first, while 6 fit exactly. The
  // flush also has to precede the direct write below, or newer bytes would overtake older ones.
  if (file.buffer.size() + bytes.size() > limits_.buffer_size) TRY(flush_buffer(file.fd.get(), file.buffer));
  if (bytes.size() >= limits_.buffer_size) {
    if (auto written = core::write_all(file.fd.get(), bytes); !written) {
      return std::unexpected(io_error(written.error().errno_value));
    }
    return {};
  }
  file.buffer.append(bytes);
  return {};
}

// The file to rotate is the most recently used one, the one just written.
std::expected<void, WriterError> FileSet::rotate_front() {
  OpenFile& file = files_.front();
  (void)flush_buffer(file.fd.get(), file.buffer);
  // The path is moved out because pop_front() destroys the entry; `file` dangles from there on.
  const std::filesystem::path path = std::move(file.path);
  files_.pop_front();
  const unsigned kept = limits_.rotated_files_kept;
  if (kept == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
    return {};
  }
  (void)::unlink(numbered(path, kept).c_str());
  // Goes from the highest number down so that no rename overwrites a file still to be moved. With
  // 3 kept, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2", and the log itself then becomes
  // ".1". Gaps in the numbering just make a rename fail, which is ignored.
  for (unsigned k = kept; k >= 2; --k) (void)::rename(numbered(path, k - 1).c_str(), numbered(path, k).c_str());
  if (::rename(path.c_str(), numbered(path, 1).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(errno));
  }
  return {};
}

}  // namespace core::log::internal
