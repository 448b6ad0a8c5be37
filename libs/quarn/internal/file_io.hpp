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
#include "core/unique_fd.hpp"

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

// Reads the rest of an open regular file that is replaced by rename, never
// written in place: a small file costs a single read and no fstat.
SysResult<std::string> read_file(int fd);

// Opens `relative` below dir_fd with core::open_beneath (no symbolic link
// followed, nothing outside dir_fd reached). A failure caused by a link
// says "<the part that is a link> is a symbolic link".
SysResult<core::UniqueFd> open_below(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// Whether something other than a symbolic link is at `relative` below
// dir_fd, reached without following a link: its details can be read.
bool has_details_at(int dir_fd, std::string_view relative);

// Replaces the content of a locked file without ever leaving it empty: the
// new bytes are written over the old ones from offset 0, the file is then
// cut to their length and synced. A crash can leave only the old text, the
// new one, or the new text followed by the tail of a longer old one; callers
// whose texts never shrink (the counter) therefore always find a whole text.
SysResult<void> rewrite_in_place(int fd, std::string_view text);

// Creates a directory and its missing parents (mode 0777 before the umask)
// and syncs the parent of every directory it creates. An existing directory
// is success. For the store root only, a path the caller configured.
SysResult<void> make_dirs(const std::filesystem::path& path);

// Creates the directory `name` in dir_fd (mode 0777 before the umask) and
// syncs dir_fd when it did; an existing entry of that name is success.
SysResult<void> make_dir_at(int dir_fd, std::string_view name);

// Syncs the directory `relative` below dir_fd, making the names in it
// durable.
SysResult<void> sync_dir_at(int dir_fd, std::string_view relative);

}  // namespace quarn::internal
