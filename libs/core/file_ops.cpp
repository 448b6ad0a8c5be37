/*
 * Puts an optional hook in front of each file-changing system call. Every wrapper describes its
 * call in a Step and asks refused(): a non-zero answer becomes errno and a -1 return with the
 * system call skipped; otherwise the real result passes through. The hook pointer is shared
 * without a lock, so it must be set before other threads make calls.
 */
#include "core/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace core::file_ops {
namespace {

Hook hook = nullptr;

// 0 when the call may be made; else errno is set to the hook's value.
int refused(const Step& step) {
  if (hook == nullptr) return 0;
  const int error = hook(step);
  if (error != 0) errno = error;
  return error;
}

}  // namespace

void set_hook(Hook new_hook) { hook = new_hook; }

ssize_t write(int fd, const void* data, std::size_t size) {
  if (refused({Kind::Write, fd}) != 0) return -1;
  return ::write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  if (refused({Kind::Write, fd}) != 0) return -1;
  return ::pwrite(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  // Reported as a Write, so a hook cannot tell it from write or pwrite.
  if (refused({Kind::Write, fd}) != 0) return -1;
  return ::ftruncate(fd, length);
}

int fsync(int fd) {
  if (refused({Kind::Sync, fd}) != 0) return -1;
  return ::fsync(fd);
}

int syncfs(int fd) {
  if (refused({Kind::SyncFs, fd}) != 0) return -1;
  return ::syncfs(fd);
}

int renameat(int dir_fd, const char* name, const char* new_name) {
  if (refused({Kind::Rename, dir_fd, name, new_name}) != 0) return -1;
  return ::renameat(dir_fd, name, dir_fd, new_name);
}

int unlinkat(int dir_fd, const char* name, int flags) {
  // The nullptr fills new_name, which precedes flags in the aggregate.
  if (refused({Kind::Unlink, dir_fd, name, nullptr, flags}) != 0) return -1;
  return ::unlinkat(dir_fd, name, flags);
}

int mkdirat(int dir_fd, const char* name, mode_t mode) {
  if (refused({Kind::MakeDir, dir_fd, name}) != 0) return -1;
  return ::mkdirat(dir_fd, name, mode);
}

}  // namespace core::file_ops
