/*
 * Works on files named relative to a directory that is opened once. A LocalDir holds the
 * descriptor that access goes through and the path that messages show, and the two are kept apart
 * on purpose in every error built here. Reads start in open_file, which accepts regular files
 * only; plain writes start in create_file, which makes missing parent directories first. Replacing
 * a file takes another way: the new content is written to a temporary next to it and then renamed
 * over the old entry.
 */
#include "zorvctl/internal/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"

namespace zorvctl::internal {

namespace {

// "cannot <what> <path>: <reason>", the reason naming a link in the path.
Error failure(const LocalDir& dir, std::string_view what, const std::string& relative, int error) {
  return Error{Exit::Service, std::string(what) + " " + dir.show(relative) + ": " +
                                  core::beneath_error(dir.fd.get(), relative, error).message()};
}

// "a/b/c.md" gives "a/b"; a name without a slash gives "", and create_file then has no directory
// to make.
std::string parent_of(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Opens a regular file for reading; anything else (a FIFO, a device) is
// refused before a byte is read, and never blocks the open.
Result<core::UniqueFd> open_file(const LocalDir& dir, const std::string& relative, struct stat& info) {
  // O_NOCTTY keeps a terminal from becoming the controlling one. O_NONBLOCK can stay set
  // afterwards, since it does not change reads from a regular file.
  auto fd = core::open_beneath(dir.fd.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(failure(dir, "cannot read", relative, fd.error()));
  // Asks the descriptor and not the path, so the file checked is the file that will be read. The
  // caller gets the same info, and read_below takes the size from it.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(failure(dir, "cannot read", relative, errno));
  if (!S_ISREG(info.st_mode)) return fail(Exit::Service, "cannot read " + dir.show(relative) + ": not a regular file");
  return std::move(*fd);
}

Result<core::UniqueFd> create_file(const LocalDir& dir, const std::string& relative) {
  if (const std::string parent = parent_of(relative); !parent.empty()) TRY(make_dir_below(dir, parent));
  auto fd = core::open_beneath(dir.fd.get(), relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(failure(dir, "cannot write", relative, fd.error()));
  return std::move(*fd);
}

Result<void> write_fd(const LocalDir& dir, const std::string& relative, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(dir, "cannot write", relative, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Why a copy stopped: the errno of the failing call, and which side.
struct CopyFailure {
  // False means that writing failed; the callers choose by it which of the two files the message
  // names.
  bool reading = false;
  int error = 0;
};

// Copies `in` to `out` from their positions to the end of `in`.
std::expected<std::uint64_t, CopyFailure> copy_fd(int in, int out) {
  std::uint64_t copied = 0;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CopyFailure{true, errno});
    if (n == 0) return copied;
    if (auto written = core::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return std::unexpected(CopyFailure{false, written.error().errno_value});
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::string LocalDir::show(std::string_view relative) const {
  // Joining an empty name would leave a slash at the end of the path, so the directory itself is
  // shown as it is.
  return relative.empty() ? shown.string() : (shown / relative).string();
}

// The last name is not followed, so a link is reported as a link even if its target is gone. Any
// failure of the call counts as Missing, not just an absent entry, and so does an empty name.
EntryKind LocalDir::kind(const std::string& relative) const {
  struct stat info {};
  if (::fstatat(fd.get(), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  return S_ISREG(info.st_mode) ? EntryKind::File : EntryKind::Other;
}

Result<std::vector<std::string>> LocalDir::list(const std::string& relative) const {
  auto dir = core::open_beneath(fd.get(), relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(failure(*this, "cannot read", relative, dir.error()));
  std::vector<std::string> names = core::list_entries(dir->get());
  // Sorted because the file system returns entries in no fixed order; an import thus plans its
  // folders and topics the same way each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Refuses the names that would lead elsewhere when joined to a directory: an empty one, ".", ".."
// and any with a slash.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::string join_below(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

Result<LocalDir> open_local_dir(const std::filesystem::path& path, bool create) {
  std::error_code error;
  if (create) std::filesystem::create_directories(path, error);
  // Without create, the error stays clear and this check passes.
  if (error) return fail(Exit::Service, "cannot make " + path.string() + ": " + error.message());
  auto fd = core::open_root_dir(path.string());
  if (!fd) {
    // A path that is absent or runs through something other than a directory is NotFound; anything
    // else, such as missing permission, is a Service failure.
    const Exit exit = fd.error() == ENOENT || fd.error() == ENOTDIR ? Exit::NotFound : Exit::Service;
    return fail(exit, "cannot open the directory " + path.string() + ": " + core::errno_text(fd.error()));
  }
  return LocalDir{std::move(*fd), path};
}

Result<std::string> read_below(const LocalDir& dir, const std::string& relative, std::size_t limit) {
  struct stat info {};
  const core::UniqueFd fd = TRY(open_file(dir, relative, info));
  const auto too_large = [&] {
    return fail(Exit::Usage, dir.show(relative) + " is larger than " + std::to_string(limit) + " bytes");
  };
  // Refuses by the recorded size before any memory is taken for the text.
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t have = 0;
  for (;;) {
    // Grows before reading, so an empty file is never read with a length of 0, which would look
    // like its end. A 10-byte file is read in full, the buffer grows to 4116, and the next read
    // returns 0. The cap of limit + 1 leaves room for one byte too many, which tells a file over
    // the limit from one exactly at it.
    if (have == text.size()) {
      if (text.size() > limit) return too_large();  // it grew while being read
      text.resize(std::min(text.size() * 2 + 4096, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(dir, "cannot read", relative, errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  if (text.size() > limit) return too_large();
  return text;
}

Result<void> make_dir_below(const LocalDir& dir, const std::string& relative) {
  auto made = core::make_dirs_beneath(dir.fd.get(), relative);
  if (!made) return std::unexpected(failure(dir, "cannot make", relative, made.error()));
  return {};
}

Result<void> write_below(const LocalDir& dir, const std::string& relative, std::string_view bytes) {
  const core::UniqueFd fd = TRY(create_file(dir, relative));
  return write_fd(dir, relative, fd.get(), bytes);
}

Result<std::uint64_t> copy_below(const LocalDir& source, const std::string& from, const LocalDir& target,
                                 const std::string& to) {
  struct stat info {};
  // The source is opened first, so one that cannot be read leaves no empty target behind.
  const core::UniqueFd in = TRY(open_file(source, from, info));
  const core::UniqueFd out = TRY(create_file(target, to));
  auto copied = copy_fd(in.get(), out.get());
  if (!copied && copied.error().reading) {
    return std::unexpected(failure(source, "cannot read", from, copied.error().error));
  }
  if (!copied) return std::unexpected(failure(target, "cannot write", to, copied.error().error));
  return *copied;
}

// The caller keeps ownership of `in`; `shown` is its name in messages. The entry has to be a
// regular file or absent, and what was there stays whole until the rename.
Result<std::uint64_t> replace_below(int in, const std::string& shown, const LocalDir& target,
                                    const std::string& relative, const std::string& name) {
  auto dir = core::open_beneath(target.fd.get(), relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(failure(target, "cannot open", relative, dir.error()));
  const std::string entry = relative + "/" + name;
  struct stat info {};
  if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return std::unexpected(failure(target, "cannot write", entry, ELOOP));
    if (!S_ISREG(info.st_mode)) {
      return fail(Exit::Service, "cannot write " + target.show(entry) + ": not a regular file");
    }
  } else if (errno != ENOENT) {
    return std::unexpected(failure(target, "cannot write", entry, errno));
  }
  // The temporary is made exclusively and never followed; it goes on any
  // failure, and the rename replaces the entry `name` itself.
  const std::string temporary = ".zorvctl-" + std::to_string(::getpid()) + ".tmp";
  // Made in the target's own directory, because a rename cannot cross file systems. The process id
  // in the name keeps two running programs apart.
  core::UniqueFd out(
      ::openat(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(failure(target, "cannot write", relative + "/" + temporary, errno));
  const auto discard = [&](Error error) -> Result<std::uint64_t> {
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  // The descriptor may have been used before, and the copy starts from its current position.
  if (::lseek(in, 0, SEEK_SET) < 0) {
    return discard({Exit::Service, "cannot read " + shown + ": " + core::last_errno_text()});
  }
  auto copied = copy_fd(in, out.get());
  if (!copied && copied.error().reading) {
    return discard({Exit::Service, "cannot read " + shown + ": " + core::errno_text(copied.error().error)});
  }
  if (!copied) return discard(failure(target, "cannot write", entry, copied.error().error));
  // The content has to reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (auto synced = core::sync_fd(out.get()); !synced) {
    return discard({Exit::Service, "cannot write " + target.show(entry) + ": " + synced.error().message()});
  }
  if (::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) {
    return discard(failure(target, "cannot write", entry, errno));
  }
  // Makes the rename itself last through a crash. The temporary name no longer exists at this
  // point, so a failure is returned without discard, with the new content already in place.
  if (auto synced = core::sync_fd(dir->get()); !synced) {
    return fail(Exit::Service, "cannot write " + target.show(entry) + ": " + synced.error().message());
  }
  return *copied;
}

}  // namespace zorvctl::internal
