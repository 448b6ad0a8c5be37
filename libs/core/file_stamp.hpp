#pragma once
// What tells one version of a file from another without reading it: the
// identity and times its stat(2) gives.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace core {

// A time as nanoseconds since the epoch.
inline std::int64_t ns_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

}  // namespace core
