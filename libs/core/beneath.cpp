/*
 * Opens, creates, lists and removes files relative to a directory descriptor without following
 * links below it. open_beneath leaves the whole resolution to one openat2 call and falls back to
 * open_beneath_stepwise, which walks the parsed components through openat. make_dirs_beneath takes
 * the same walk while creating what is missing, and remove_tree_at recurses over list_entries.
 * Each step starts from an already opened directory, so renaming a parent meanwhile cannot
 * redirect it.
 */
#include "core/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_ops.hpp"
#include "core/file_write.hpp"

namespace core {
namespace {

// The components of a relative path; "." and empty ones dropped. Nothing
// when the path is absolute or holds "..".
std::expected<std::vector<std::string>, int> components(std::string_view relative) {
  // EXDEV is also what openat2 reports for a path that leaves the directory. As an example of the
  // split, "a//./b/" gives a and b.
  if (relative.starts_with('/')) return std::unexpected(EXDEV);
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // The last part has no slash after it; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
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
  // A plain file keeps its ENOTDIR; only an entry that is itself a link is turned into ELOOP.
  if (!dir && dir.error() == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return std::unexpected(ELOOP);
  }
  return dir;
}

}  // namespace

bool for_each_entry(int dir_fd, const std::function<void(const struct dirent& entry)>& visit) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's dir_fd stays open.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each visit, since the callback may have set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(*entry);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const bool failed = errno != 0;
  ::closedir(dir);
  return !failed;
}

// Returns a finished list, so a caller can delete entries without changing a directory that is
// still being read. A read that breaks off gives no names rather than some of them.
std::vector<std::string> list_entries(int dir_fd) {
  std::vector<std::string> names;
  if (!for_each_entry(dir_fd, [&](const dirent& entry) { names.emplace_back(entry.d_name); })) names.clear();
  return names;
}

std::expected<UniqueFd, int> open_root_dir(std::string_view path) {
  const std::string name = path.empty() ? std::string(".") : std::string(path);
  return open_at(AT_FDCWD, name, O_RDONLY | O_DIRECTORY, 0);
}

std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode on a call that cannot create a file, whereas openat ignores it, so a
  // mode passed with plain O_RDONLY is dropped here.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN means that a concurrent rename or mount kept the kernel from vouching for the path,
    // so the lookup starts over.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A kernel before 5.6, or a sandbox that forbids the call.
    if (errno == ENOSYS || errno == EPERM) return open_beneath_stepwise(dir_fd, relative, flags, mode);
    return std::unexpected(errno);
  }
}

std::expected<UniqueFd, int> open_beneath_stepwise(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return open_at(dir_fd, ".", flags, mode);
  UniqueFd current;
  int at = dir_fd;
  // For "a/b/c" this opens a and then b as directories; c is left to the final open with the
  // caller's flags.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_dir_at(at, (*parts)[i]);
    if (!next) return next;
    // current keeps the latest directory open while at refers to it. dir_fd remains the caller's
    // and is not taken over.
    current = std::move(*next);
    at = current.get();
  }
  return open_at(at, parts->back(), flags | O_NOFOLLOW, mode);
}

std::expected<UniqueFd, int> make_dirs_beneath(int dir_fd, std::string_view relative) {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  // Opens a descriptor of its own, so that even a path without components returns one the caller
  // can own.
  auto current = open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY, 0);
  for (const std::string& part : *parts) {
    if (!current) return current;
    // Creating first and accepting EEXIST leaves no gap between a check and the creation, and
    // copes with another process making the same directory.
    if (file_ops::mkdirat(current->get(), part.c_str(), 0777) == 0) {
      if (auto synced = sync_fd(current->get()); !synced) return std::unexpected(synced.error().errno_value);
    } else if (errno != EEXIST) {
      return std::unexpected(errno);
    }
    // Also settles what EEXIST left open: an existing link or plain file fails here instead of
    // being entered.
    current = open_dir_at(current->get(), part);
  }
  return current;
}

bool remove_tree_at(int dir_fd, std::string_view name) {
  const std::string entry(name);
  // unlinkat without AT_REMOVEDIR takes everything but a directory, and a
  // symbolic link as itself.
  if (file_ops::unlinkat(dir_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return true;
  // kDirFlags holds O_NOFOLLOW, so an entry swapped for a link after the unlink attempt is not
  // entered.
  auto dir = open_at(dir_fd, entry, kDirFlags, 0);
  if (!dir) return false;
  // The children's results are ignored because any child left behind makes the final removal of
  // this directory fail. One descriptor per level stays open during the recursion.
  for (const std::string& child : list_entries(dir->get())) remove_tree_at(dir->get(), child);
  return file_ops::unlinkat(dir_fd, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

SysError beneath_error(int dir_fd, std::string_view relative, int error) {
  std::string prefix;
  // For "a/link/c" with a link in the middle, the message names "a/link". A path that components
  // refuses gives an empty list here, and so the plain description of error.
  for (const std::string& part : components(relative).value_or(std::vector<std::string>{})) {
    prefix += prefix.empty() ? part : "/" + part;
    struct stat info {};
    // Stops at the first link, so nothing behind one is ever looked at.
    if (::fstatat(dir_fd, prefix.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(info.st_mode)) return SysError(prefix + " is a symbolic link", ELOOP);
    // Nothing can lie below an entry that is not a directory, so the search for a link ends.
    if (!S_ISDIR(info.st_mode)) break;
  }
  return SysError(errno_text(error), error);
}

}  // namespace core
