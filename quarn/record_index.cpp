#include "quarn/record_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/sid.hpp"

namespace quarn {
namespace {

constexpr std::string_view kSuffix = ".qtoml";
constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t ns_of(const timespec& time) { return time.tv_sec * kSecond + time.tv_nsec; }

FileStamp stamp_of(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, info.st_size, ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// The sid of an object file name, or nothing for other names.
std::optional<std::string_view> sid_of(std::string_view name) {
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (!parse_sid(stem)) return std::nullopt;
  return stem;
}

}  // namespace

std::vector<StampedFile> list_stamped(const ObjectDir& dir) {
  auto fd = dir.open_dir(O_RDONLY);
  if (!fd) return {};
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return {};
  const int dir_fd = fd->release();
  std::vector<StampedFile> files;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (auto sid = sid_of(entry->d_name)) {
      struct stat info {};
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)) {
        files.push_back({std::string(*sid), stamp_of(info)});
      }
    }
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) return {};
  return files;
}

std::optional<StampedText> read_stamped(const ObjectDir& dir, std::string_view sid) {
  const std::int64_t read_at = now_ns();
  auto fd = dir.open_file(std::string(sid) + std::string(kSuffix), O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::nullopt;
  auto text = internal::read_all(fd->get());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return StampedText{std::move(*text), stamp_of(info), read_at};
}

bool settled(const FileStamp& stamp, std::int64_t read_at_ns) {
  const bool whole_seconds = stamp.mtime_ns % kSecond == 0 && stamp.ctime_ns % kSecond == 0;
  const std::int64_t tick = whole_seconds ? 3 * kSecond : kSecond / 10;
  return std::max(stamp.mtime_ns, stamp.ctime_ns) < read_at_ns - tick;
}

}  // namespace quarn
