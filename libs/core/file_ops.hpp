#pragma once
// The system calls that change files of the data directory (writes, syncs,
// renames, removals, new directories), made through one seam so that the
// test build of the server can watch them in order and fail any one of them
// as a failing disk would. Each has its system call's contract: -1 with
// errno set on failure.

#include <sys/types.h>

#include <cstddef>

namespace core::file_ops {

enum class Kind {
  Write,    // write(2), pwrite(2), ftruncate(2): fd is the file
  Sync,     // fsync(2): fd is the file or directory
  SyncFs,   // syncfs(2): fd is a directory of the file system
  Rename,   // renameat(2) within one directory: fd is the directory
  Unlink,   // unlinkat(2): fd is the directory
  MakeDir,  // mkdirat(2): fd is the directory
};

struct Step {
  Kind kind;
  int fd;
  const char* name = nullptr;      // the entry renamed, removed or made
  const char* new_name = nullptr;  // a rename's new name
  int flags = 0;                   // unlinkat's flags
};

// Called before each call below with what it is about to do; a result other
// than 0 is an errno value with which the call fails without being made.
// Nothing is called unless the test build of the server sets it, before any
// thread writes.
using Hook = int (*)(const Step& step);
void set_hook(Hook hook);

ssize_t write(int fd, const void* data, std::size_t size);
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
int ftruncate(int fd, off_t length);
int fsync(int fd);
int syncfs(int fd);
int renameat(int dir_fd, const char* name, const char* new_name);
int unlinkat(int dir_fd, const char* name, int flags);
int mkdirat(int dir_fd, const char* name, mode_t mode);

}  // namespace core::file_ops
