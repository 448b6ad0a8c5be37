/*
 * Opens, lists, removes and replaces entries relative to an open directory descriptor, which stays
 * the caller's to close. open_beneath lets openat2 check the whole path at once and falls back to
 * open_beneath_stepwise, which opens one component at a time without following links;
 * make_dirs_beneath walks the same way and creates what is absent. A file is replaced through a
 * temporary in the same directory, synced before it is renamed over the target. The opening calls
 * hand back failures as plain errno values.
 */
#include "core/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace core {
namespace {

// The components of a relative path; "." and empty ones dropped. Nothing
// when the path is absolute or holds "..".
std::expected<std::vector<std::string>, int> components(std::string_view relative) {
  // EXDEV is also what openat2 returns under RESOLVE_BENEATH for a path that leaves its start, so
  // both routes of open_beneath report it alike.
  if (relative.starts_with('/')) return std::unexpected(EXDEV);
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // Without the npos case slash + 1 would wrap to 0 and the loop would not end. "a//b/./" yields
    // "a", "", "b" and ".", of which a and b are kept.
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    parts.emplace_back(part);
  }
  return parts;
}

std::expected<UniqueFd, int> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Opens the directory `name` in dir_fd without following a link. The
// kernel reports a link there as "not a directory"; it is told apart as
// ELOOP, as openat2 reports it.
std::expected<UniqueFd, int> open_dir_at(int dir_fd, const std::string& name) {
  auto dir = open_at(dir_fd, name, kDirFlags, 0);
  struct stat info {};
  if (!dir && dir.error() == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return std::unexpected(ELOOP);
  }
  return dir;
}

}  // namespace

std::vector<std::string> list_entries(int dir_fd) {
  std::vector<std::string> names;
  // The copy shares its read offset with dir_fd, hence the rewind before reading; closedir then
  // closes the copy alone. An empty result also stands for a failed copy.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new, exclusively created temporary file in dir_fd and its name.
std::expected<std::pair<UniqueFd, std::string>, int> create_temp(int dir_fd) {
  // Relaxed order is enough, since the numbers only have to differ. The target's name is not part
  // of the temporary one, so a target of 255 bytes does not make it too long.
  static std::atomic<std::uint64_t> sequence{0};
  for (;;) {
    std::string name = ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    auto fd = open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
}

}  // namespace

std::expected<UniqueFd, int> open_root_dir(std::string_view path) {
  const std::string name = path.empty() ? std::string(".") : std::string(path);
  return open_at(AT_FDCWD, name, O_RDONLY | O_DIRECTORY, 0);
}

std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // A link in any component fails with ELOOP, even one that points back inside.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means that the kernel could not rule out an escape through ".." during a concurrent
    // rename, so the lookup is repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A kernel before 5.6, or a sandbox that forbids the call.
    if (errno == ENOSYS || errno == EPERM) return open_beneath_stepwise(dir_fd, relative, flags, mode);
    return std::unexpected(errno);
  }
}

std::expected<UniqueFd, int> open_beneath_stepwise(int dir_fd, std::string_view relative, int flags,
                                                   mode_t mode) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return open_at(dir_fd, ".", flags, mode);
  UniqueFd current;
  int at = dir_fd;
  // For "a/b/c", a is opened from dir_fd and b from a; c is left to the final open, which takes
  // the caller's flags. `current` keeps the directory behind `at` open.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_dir_at(at, (*parts)[i]);
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  return open_at(at, parts->back(), flags | O_NOFOLLOW, mode);
}

std::expected<UniqueFd, int> make_dirs_beneath(int dir_fd, std::string_view relative) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  auto current = open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY, 0);
  for (const std::string& part : *parts) {
    if (!current) return current;
    // EEXIST is accepted whatever the entry is; open_dir_at then turns away a file with ENOTDIR
    // and a link with ELOOP.
    if (::mkdirat(current->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    current = open_dir_at(current->get(), part);
  }
  return current;
}

bool remove_tree_at(int dir_fd, std::string_view name) {
  const std::string entry(name);
  // unlinkat without AT_REMOVEDIR takes everything but a directory, and a
  // symbolic link as itself.
  if (::unlinkat(dir_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return true;
  auto dir = open_at(dir_fd, entry, kDirFlags, 0);
  if (!dir) return false;
  // The children's results are not needed: one that stays makes the AT_REMOVEDIR below fail. One
  // descriptor is held per level of depth.
  for (const std::string& child : list_entries(dir->get())) remove_tree_at(dir->get(), child);
  return ::unlinkat(dir_fd, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::expected<std::uint64_t, int> replace_file_at(int dir_fd, std::string_view name, std::string_view text) {
  auto created = create_temp(dir_fd);
  if (!created) return std::unexpected(created.error());
  auto& [fd, temp] = *created;
  const auto fail = [&, dir_fd](int error) -> std::expected<std::uint64_t, int> {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(error);
  };
  struct stat info {};
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &info) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(name).c_str()) != 0) return fail(errno);
  // The temporary name is gone by now, so `fail` has nothing to unlink. An error here means that
  // the new content is in place but the rename may not survive a crash.
  if (::fsync(dir_fd) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace core
