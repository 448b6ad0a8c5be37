/*
 * Stores uploaded recordings under the data directory and reads files back from it. Both ways open
 * the data directory first and resolve the relative path from that descriptor. A recording is
 * written under a temporary name in its session's directory and renamed once its bytes are synced,
 * so its final name never shows a partial upload. Reading goes through an OpenFile, whose size is
 * taken at open and bounds the reads that follow.
 */
#include "zorv_voice_web/internal/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/beneath.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"

namespace zorv_voice_web::internal {
namespace {

WebError storage_error(const std::string& what, int error) {
  return {WebError::Kind::Storage, what + ": " + core::errno_text(error)};
}

WebError beneath_failure(int root, const std::string& relative, int error) {
  return {WebError::Kind::Storage, relative + ": " + core::beneath_error(root, relative, error).message()};
}

// Compares ranges directly, so the result does not depend on the locale as isalnum does.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_sid(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

// Without '/' a name stays a single path component, and the refused leading dot rules out "." and
// ".." as well as the temporary names used by store_recording.
bool is_plain_file_name(std::string_view text) {
  if (text.empty() || text.size() > 100 || text.front() == '.') return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

Result<void> store_recording(const std::filesystem::path& data_dir, std::string_view sid, std::string_view name,
                             std::string_view bytes) {
  if (!is_sid(sid) || !is_plain_file_name(name)) return std::unexpected(WebError{WebError::Kind::Storage, "bad name"});
  auto root = core::open_root_dir(data_dir.string());
  if (!root) return std::unexpected(storage_error(data_dir.string(), root.error()));
  const std::string relative = "audio/" + std::string(sid);
  // Opened, not created: a recording for a session without a directory is refused.
  auto dir = core::open_beneath(root->get(), relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(beneath_failure(root->get(), relative, dir.error()));
  const std::string entry = relative + "/" + std::string(name);
  // Shared by all threads; with the process id it gives concurrent uploads different names, such
  // as ".zorv_voice_web-4210-0.tmp" and then ".zorv_voice_web-4210-1.tmp" in process 4210.
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      ".zorv_voice_web-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
  core::UniqueFd out(
      ::openat(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(storage_error(relative + "/" + temporary, errno));
  // For failures between creating the temporary file and renaming it: removes the file, then
  // passes the error on.
  const auto discard = [&](WebError error) -> Result<void> {
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = core::write_all(out.get(), bytes); !written) {
    return discard({WebError::Kind::Storage, entry + ": " + written.error().message()});
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto synced = core::sync_fd(out.get()); !synced) {
    return discard({WebError::Kind::Storage, entry + ": " + synced.error().message()});
  }
  // RENAME_NOREPLACE: an existing entry of that name (a recording, a link,
  // anything) stays as it is and the upload is refused.
  if (::renameat2(dir->get(), temporary.c_str(), dir->get(), std::string(name).c_str(), RENAME_NOREPLACE) != 0) {
    // Kept at once, since the unlinkat in discard may overwrite errno.
    const int error = errno;
    if (error == EEXIST) return discard({WebError::Kind::Storage, entry + ": exists"});
    return discard(storage_error(entry, error));
  }
  // Makes the new directory entry itself durable. The temporary name is gone by now, so a failure
  // here has nothing to discard and leaves the recording in place.
  if (auto synced = core::sync_fd(dir->get()); !synced) {
    return std::unexpected(WebError{WebError::Kind::Storage, entry + ": " + synced.error().message()});
  }
  return {};
}

Result<OpenFile> open_below(const std::filesystem::path& data_dir, const std::string& relative) {
  auto root = core::open_root_dir(data_dir.string());
  if (!root) return std::unexpected(storage_error(data_dir.string(), root.error()));
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // check then refuses.
  auto fd = core::open_beneath(root->get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(beneath_failure(root->get(), relative, fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(storage_error(relative, errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(WebError{WebError::Kind::Storage, relative + ": not a regular file"});
  return OpenFile{std::move(*fd), static_cast<std::uint64_t>(info.st_size)};
}

Result<std::string> read_at(const OpenFile& file, const std::string& relative, std::uint64_t offset,
                            std::uint64_t length) {
  // Cuts the range to the size seen at open: with size 1000, offset 900 and length 500 give 100
  // bytes. An offset at or past the end gives an empty string, and testing it first keeps the
  // unsigned subtraction from wrapping.
  std::string bytes(static_cast<std::size_t>(offset >= file.size ? 0 : std::min(length, file.size - offset)), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage_error(relative, errno));
    // The file has shrunk since it was opened; the bytes read so far are returned as a shorter
    // result, not an error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<std::string> read_below(const std::filesystem::path& data_dir, const std::string& relative,
                               std::uint64_t limit) {
  const OpenFile file = TRY(open_below(data_dir, relative));
  // Checked before read_at allocates its buffer; a file of exactly `limit` bytes is still
  // accepted.
  if (file.size > limit) return std::unexpected(WebError{WebError::Kind::Storage, relative + ": too large"});
  return read_at(file, relative, 0, file.size);
}

}  // namespace zorv_voice_web::internal
