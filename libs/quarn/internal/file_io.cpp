/*
 * Wraps the locking, reading, rewriting and directory calls that the store is built on, returning
 * failures as values. A file that is changed in place is used in a fixed order: take the FileLock,
 * read_all, rewrite_in_place, unlock. Blocking calls made here directly are repeated when a signal
 * interrupts them, so EINTR does not reach the caller from those loops.
 */
#include "quarn/internal/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/beneath.hpp"
#include "core/file_ops.hpp"
#include "core/file_write.hpp"

namespace quarn::internal {

SysResult<FileLock> FileLock::acquire(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(core::SysError::last());
  }
  return FileLock(fd);
}

// The source is left with -1, so its destructor does not release the lock that the new object now
// holds.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

SysResult<void> FileLock::unlock() {
  // The descriptor is forgotten before the call, so even after a failed unlock the destructor does
  // not try again, and a second unlock() does nothing.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::flock(fd, LOCK_UN) != 0) return std::unexpected(core::SysError::last());
  return {};
}

SysResult<std::string> read_all(int fd) {
  std::string text;
  struct stat info {};
  // The size only saves reallocations; the loop below reads until pread returns 0, whatever fstat
  // said.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::SysError::last());
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

SysResult<std::string> read_file(int fd) {
  // A read of a regular file that returns less than asked has reached its
  // end, so a small file costs a single read and no fstat.
  std::string text(4096, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::SysError::last());
    }
    size += static_cast<std::size_t>(got);
    // A full buffer may mean more to come. With 5000 bytes, the first read fills 4096, the buffer
    // doubles to 8192, and the second read adds 904 and stops. A file of exactly 4096 bytes needs
    // a second read, which returns 0.
    if (size < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(size);
  return text;
}

SysResult<core::UniqueFd> open_below(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  auto fd = core::open_beneath(dir_fd, relative, flags, mode);
  if (!fd) return std::unexpected(core::beneath_error(dir_fd, relative, fd.error()));
  return std::move(*fd);
}

bool has_details_at(int dir_fd, std::string_view relative) {
  // O_PATH needs no permission on the file itself, as stat(2).
  auto fd = core::open_beneath(dir_fd, relative, O_PATH);
  struct stat info {};
  return fd && ::fstat(fd->get(), &info) == 0 && !S_ISLNK(info.st_mode);
}

SysResult<void> rewrite_in_place(int fd, std::string_view text) {
  // Writing before cutting is what keeps the file from being empty at any moment; truncating first
  // would open that gap.
  if (auto written = core::write_all_at(fd, text, 0); !written) return written;
  while (core::file_ops::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    if (errno != EINTR) return std::unexpected(core::SysError::last());
  }
  return core::sync_fd(fd);
}

SysResult<void> make_dirs(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return core::sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  }
  if (errno == EEXIST) return {};
  // Only a missing parent is worth recursing for. The recursion ends at a path without a parent,
  // or at "/", which is its own parent.
  if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected(core::SysError::last());
  }
  if (auto parent = make_dirs(path.parent_path()); !parent) return parent;
  // Another process may have created the directory since the first attempt, so EEXIST counts as
  // success here too.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(core::SysError::last());
  return core::sync_dir(path.parent_path());
}

SysResult<void> make_dir_at(int dir_fd, std::string_view name) {
  if (core::file_ops::mkdirat(dir_fd, std::string(name).c_str(), 0777) == 0) return core::sync_fd(dir_fd);
  if (errno == EEXIST) return {};
  return std::unexpected(core::SysError::last());
}

SysResult<void> sync_dir_at(int dir_fd, std::string_view relative) {
  // The directory is opened for reading because fsync does not work on an O_PATH descriptor.
  auto dir = open_below(dir_fd, relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return core::sync_fd(dir->get());
}

}  // namespace quarn::internal
