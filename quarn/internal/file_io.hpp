#pragma once
// Thin wrappers of the file-system calls of the store. Each reads errno once,
// at the failing call, and gives the system's description as a SysError.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace quarn::internal {

// The system's description of a failed call, "No such file or directory
// (os error 2)"; errno_value is 0 for failures that are not system calls.
struct SysError {
  std::string text;
  int errno_value = 0;
};

template <class T>
using SysResult = std::expected<T, SysError>;

// The description of the current errno.
SysError last_sys_error();

// open(2) with O_CLOEXEC added; mode applies when a file is created.
SysResult<core::UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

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

// fsync(2) of a directory, making the names in it durable.
SysResult<void> sync_dir(const std::filesystem::path& path);

// Replaces dir/name with text so that readers see the old or the new text,
// never part of one, and the new text survives a crash once this returns:
// a temporary "<name>.tmp.<pid>.<n>" (n from sequence, unique per writer,
// created exclusively) is written, synced, renamed over dir/name, and dir is
// synced. On failure the temporary file is removed.
SysResult<void> atomic_write(const std::filesystem::path& dir, const std::string& name, std::string_view text,
                             std::atomic<std::uint64_t>& sequence);

// One file of a batch: dir/name is to hold text.
struct NamedText {
  std::string name;
  std::string_view text;
};

// Replaces several files of dir as atomic_write does one, but makes them
// durable together: all temporaries are written first, one syncfs(2) makes
// them durable, each is then renamed over its name, and dir is synced once.
// Every file is whole, old or new, at every instant. The first failure
// stops the batch; the files before it are still completed (made durable,
// renamed, dir synced) and the failure is returned. Temporaries that were
// not renamed are removed.
SysResult<void> atomic_write_many(const std::filesystem::path& dir, std::span<const NamedText> files,
                                  std::atomic<std::uint64_t>& sequence);

}  // namespace quarn::internal
