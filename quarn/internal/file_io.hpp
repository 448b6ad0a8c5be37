#pragma once
// Thin wrappers of the file-system calls of the store that core/file_write
// does not have. Each reads errno once, at the failing call, and gives the
// system's description as a core::SysError.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sys_error.hpp"

namespace quarn::internal {

template <class T>
using SysResult = std::expected<T, core::SysError>;

// An exclusive flock(2) on an open file, held until unlock() or destruction.
// Does not own the descriptor, which must outlive the lock.
class FileLock {
 public:
  // Blocks until the lock is granted.
  static SysResult<FileLock> acquire(int fd);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock now, reporting a failure; afterwards the destructor
  // does nothing.
  SysResult<void> unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole content of an open file, read from offset 0.
SysResult<std::string> read_all(int fd);

// Reads a whole regular file by path; meant for files that are replaced by
// rename, never written in place.
SysResult<std::string> read_file(const std::filesystem::path& path);

// Replaces the content of a locked file without ever leaving it empty: the
// new bytes are written over the old ones from offset 0, the file is then
// cut to their length and synced. A crash can leave only the old text, the
// new one, or the new text followed by the tail of a longer old one; callers
// whose texts never shrink (the counter) therefore always find a whole text.
SysResult<void> rewrite_in_place(int fd, std::string_view text);

// Creates a directory and its missing parents (mode 0777 before the umask)
// and syncs the parent of every directory it creates. An existing directory
// is success.
SysResult<void> make_dirs(const std::filesystem::path& path);

}  // namespace quarn::internal
