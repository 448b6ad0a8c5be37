/*
 * Does the POSIX work behind the store: whole-file reads, locked rewrites, directory creation, and
 * replacement of files through temporaries. A replacement is written to a uniquely named
 * temporary, synced, renamed over its target, and made durable by syncing the directory; that
 * order keeps a crash from exposing a half-written file under the final name. Temporaries that are
 * not renamed are unlinked by their owner's destructor. Calls interrupted by a signal are retried
 * where a retry is harmless, and other failures return as a SysResult.
 */
#include "quarn/internal/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/sys_error.hpp"

namespace quarn::internal {
namespace {

// Loops because pwrite may take only part of the text: if 4 of 10 bytes are written, the next
// round writes the remaining 6 at offset + 4. The descriptor's own file position is neither used
// nor moved.
SysResult<void> write_all_at(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error());
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return {};
}

SysResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_sys_error());
  }
  return {};
}

// A temporary file that is unlinked when it goes, unless kept.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Disarms the source, so exactly one object stays responsible for unlinking the file when it
  // moves into a vector.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (armed_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Creates a temporary file beside dir/name whose name no other writer uses.
SysResult<std::pair<core::UniqueFd, std::filesystem::path>> create_temp(const std::filesystem::path& dir,
                                                                       const std::string& name,
                                                                       std::atomic<std::uint64_t>& sequence) {
  // With name "a.qtoml", pid 41 and sequence 7 the temporary is "a.qtoml.tmp.41.7". Being in the
  // same directory as the target lets rename replace it in one step.
  const std::string prefix = name + ".tmp." + std::to_string(::getpid()) + ".";
  for (;;) {
    // Relaxed order is enough, since the counter only has to give distinct numbers and orders no
    // other memory.
    auto path = dir / (prefix + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)));
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd) return std::pair{std::move(*fd), std::move(path)};
    // A name left by an earlier process with this pid, or taken by another
    // store object of this process: try the next one.
    if (fd.error().errno_value != EEXIST) return std::unexpected(fd.error());
  }
}

// Writes the temporaries of a batch until the first failure, which is
// returned beside the temporaries written before it.
SysResult<void> write_temps(const std::filesystem::path& dir, std::span<const NamedText> files,
                            std::atomic<std::uint64_t>& sequence, std::vector<TempFile>& temps) {
  for (const NamedText& file : files) {
    auto created = create_temp(dir, file.name, sequence);
    if (!created) return std::unexpected(created.error());
    auto& [fd, path] = *created;
    // Owns the name before the first byte is written, so a failed write or close below removes the
    // file.
    TempFile temp(std::move(path));
    if (auto written = write_all_at(fd.get(), file.text, 0); !written) return written;
    // release() gives up ownership first, so the descriptor is not closed again by its destructor,
    // and a close error can be reported. Nothing is synced here; the caller syncs the batch as a
    // whole.
    if (::close(fd.release()) != 0) return std::unexpected(last_sys_error());
    temps.push_back(std::move(temp));
  }
  return {};
}

// One syncfs flushes the file system that holds dir, which covers all temporaries of a batch
// without an fsync for each.
SysResult<void> sync_file_system(const std::filesystem::path& dir) {
  auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (::syncfs(fd->get()) != 0) return std::unexpected(last_sys_error());
  return {};
}

}  // namespace

SysError last_sys_error() {
  // Saved first, because building the text may itself change errno.
  const int saved = errno;
  return SysError{core::errno_text(saved), saved};
}

SysResult<core::UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return core::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_sys_error());
  }
}

SysResult<FileLock> FileLock::acquire(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_sys_error());
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

SysResult<void> FileLock::unlock() {
  // Cleared before the call, so the destructor does not unlock again even when this attempt fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::flock(fd, LOCK_UN) != 0) return std::unexpected(last_sys_error());
  return {};
}

SysResult<std::string> read_all(int fd) {
  std::string text;
  struct stat info {};
  // The size is only a hint for reserving memory; the loop below reads until pread returns 0, so a
  // failed fstat or a changed size does not affect the result.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error());
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

SysResult<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // A read of a regular file that returns less than asked has reached its
  // end, so a small file costs a single read and no fstat.
  std::string text(4096, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = ::read(fd->get(), text.data() + size, text.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error());
    }
    size += static_cast<std::size_t>(got);
    // A full buffer may mean more is to come. For 5000 bytes the first read fills 4096, the buffer
    // doubles to 8192, and the second read brings 904 and ends the loop. A file of exactly 4096
    // bytes needs a second read that returns 0.
    if (size < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(size);
  return text;
}

SysResult<void> rewrite_in_place(int fd, std::string_view text) {
  if (auto written = write_all_at(fd, text, 0); !written) return written;
  while (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    if (errno != EINTR) return std::unexpected(last_sys_error());
  }
  return sync_fd(fd);
}

SysResult<void> sync_dir(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

SysResult<void> make_dirs(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    // A single relative name such as "store" has no parent path, so the current directory is
    // synced instead.
    return sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  }
  if (errno == EEXIST) return {};
  // Only a missing parent is worth recursing for. The root directory is its own parent, and
  // without that comparison the recursion would not end.
  if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected(last_sys_error());
  }
  if (auto parent = make_dirs(path.parent_path()); !parent) return parent;
  // Another process may create the directory between the first attempt and this one, which is as
  // good as creating it here.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_sys_error());
  return sync_dir(path.parent_path());
}

SysResult<void> atomic_write(const std::filesystem::path& dir, const std::string& name, std::string_view text,
                             std::atomic<std::uint64_t>& sequence) {
  auto created = create_temp(dir, name, sequence);
  if (!created) return std::unexpected(created.error());
  auto& [fd, path] = *created;
  TempFile temp(path);
  if (auto written = write_all_at(fd.get(), text, 0); !written) return written;
  // Must come before the rename: otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  if (::close(fd.release()) != 0) return std::unexpected(last_sys_error());
  if (::rename(temp.path().c_str(), (dir / name).c_str()) != 0) return std::unexpected(last_sys_error());
  // The temporary name went with the rename, so there is nothing left to unlink. If the directory
  // sync below fails, the error is returned although the new file is already in place.
  temp.keep();
  return sync_dir(dir);
}

}  // namespace quarn::internal

namespace quarn::internal {

// The batch is not all or nothing: files take effect in order up to the first failure. If the
// fourth of five temporaries cannot be written, the first three are still synced and renamed, and
// the fourth's error is returned.
SysResult<void> atomic_write_many(const std::filesystem::path& dir, std::span<const NamedText> files,
                                  std::atomic<std::uint64_t>& sequence) {
  std::vector<TempFile> temps;
  temps.reserve(files.size());
  SysResult<void> outcome = write_temps(dir, files, sequence, temps);
  if (temps.empty()) return outcome;
  // A failure here returns before any rename, so the old files stay and the temporaries are
  // unlinked.
  if (auto synced = sync_file_system(dir); !synced) return synced;
  for (std::size_t i = 0; i < temps.size(); ++i) {
    // temps[i] belongs to files[i], because write_temps appends in order and stops at the first
    // failure.
    if (::rename(temps[i].path().c_str(), (dir / files[i].name).c_str()) != 0) {
      // Nothing has been renamed yet, so there is no directory change to sync. Later failures
      // leave the loop instead, so that the renames already made are still synced.
      if (i == 0) return std::unexpected(last_sys_error());
      outcome = std::unexpected(last_sys_error());
      break;
    }
    temps[i].keep();
  }
  if (auto synced = sync_dir(dir); !synced) return synced;
  return outcome;
}

}  // namespace quarn::internal
