#include "quarn/record_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/file_write.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"
#include "quarn/sid.hpp"

namespace quarn {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

using core::ns_of;
using core::stamp_of;

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

std::optional<std::string_view> sid_of(std::string_view name) { return internal::sid_of_object_file(name); }

std::string object_name(std::string_view sid) { return internal::object_file_name(sid); }

// The events that may change what an object file holds or which files
// there are, and those among them that change names.
constexpr std::uint32_t kFileEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The events after which the watch no longer covers the directory at dir.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Local file systems, where every change passes through this kernel and
// reaches inotify. Network and user-space file systems (and overlays, whose
// layers can be written beside them) are checked by listing and stat.
bool reports_every_change(const struct statfs& info) {
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

}  // namespace

Listing list_objects(const ObjectDir& dir, bool with_stamps) {
  auto fd = dir.open_dir(O_RDONLY);
  if (!fd) return {};
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return {};
  const int dir_fd = fd->release();
  Listing listing;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    auto sid = entry->d_type == DT_LNK ? std::nullopt : sid_of(entry->d_name);
    if (sid) {
      struct stat info {};
      if (!with_stamps) {
        listing.sids.emplace_back(*sid);
      } else if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)) {
        listing.sids.emplace_back(*sid);
        listing.stamps.push_back(stamp_of(info));
      }
    }
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) return {};
  return listing;
}

std::optional<FileStamp> stamp_object(const ObjectDir& dir, std::string_view sid) {
  auto fd = dir.open_file(object_name(sid), O_PATH);
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  return stamp_of(info);
}

std::optional<StampedText> read_stamped(const ObjectDir& dir, std::string_view sid) {
  const std::int64_t read_at = now_ns();
  auto fd = dir.open_file(object_name(sid), O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::nullopt;
  auto text = internal::read_file(fd->get());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return StampedText{std::move(*text), stamp_of(info), info.st_nlink > 1, read_at};
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return ns_of(now);
}

bool settled(const FileStamp& stamp, std::int64_t read_at_ns) {
  const bool whole_seconds = stamp.mtime_ns % kSecond == 0 && stamp.ctime_ns % kSecond == 0;
  const std::int64_t tick = whole_seconds ? 3 * kSecond : kSecond / 10;
  return std::max(stamp.mtime_ns, stamp.ctime_ns) < read_at_ns - tick;
}

DirChanges DirWatch::drain() {
  DirChanges changes;
  if (armed() && !(still_watched() && read_events(changes))) drop();
  if (!armed()) {
    changes.lost = true;
    arm();
  }
  return changes;
}

void DirWatch::arm() {
  if (!enabled_) return;
  if (!inotify_) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The directory is opened without following a link, and the watch is put
  // on that very directory through its descriptor's name in /proc.
  auto dir = dir_.open_dir(O_RDONLY);
  struct stat opened {};
  struct statfs file_system {};
  if (!inotify_ || !dir || ::fstat(dir->get(), &opened) != 0 || ::fstatfs(dir->get(), &file_system) != 0 ||
      !reports_every_change(file_system)) {
    return;
  }
  const std::uint32_t mask = kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  const std::string proc_name = "/proc/self/fd/" + std::to_string(dir->get());
  const int watch = ::inotify_add_watch(inotify_.get(), proc_name.c_str(), mask);
  if (watch < 0) return;
  watch_ = watch;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
}

void DirWatch::drop() {
  inotify_.reset();  // a new instance starts with an empty queue
  watch_ = -1;
}

// Whether the directory at the store's path is still the one watched, not
// one put in its place.
bool DirWatch::still_watched() const {
  auto dir = dir_.open_dir(O_RDONLY);
  struct stat info {};
  return dir && ::fstat(dir->get(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

// Takes the queued events into changes; false when some were lost or the
// watch went.
bool DirWatch::read_events(DirChanges& changes) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) return false;
      if (event->wd != watch_) continue;
      if ((event->mask & kWatchGone) != 0) return false;
      const auto sid = event->len == 0 ? std::nullopt : sid_of(event->name);
      if (!sid || (event->mask & kFileEvents) == 0) continue;
      changes.changed.emplace_back(*sid);
      changes.names_changed = changes.names_changed || (event->mask & kNameEvents) != 0;
    }
  }
}

}  // namespace quarn
