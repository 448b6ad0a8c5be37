/*
 * Writes buffers completely and replaces directory entries by way of temporary files. A
 * replacement runs create_temp, the write loop, a sync, rename_over and a sync of the directory,
 * in that order: the data must be durable before the rename makes it visible, and the rename is
 * durable only after the directory sync. A TempFile owns each temporary name until its rename
 * succeeds, so every early return cleans up. Changes go through file_ops, while opens, closes and
 * the cleanup call the system directly.
 */
#include "core/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/file_ops.hpp"

namespace core {
namespace {

BatchRenameHook batch_rename_hook = nullptr;
SyncHook sync_hook = nullptr;

// A temporary file in a directory, unlinked when it goes unless kept.
class TempFile {
 public:
  TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  // Disarms the source, so exactly one object is left responsible for unlinking the name.
  TempFile(TempFile&& other) noexcept
      : dir_fd_(other.dir_fd_), name_(std::move(other.name_)), armed_(std::exchange(other.armed_, false)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void keep() { armed_ = false; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = true;
};

// Creates a temporary file in dir_fd whose name no other writer uses: short
// and the same whatever the name it will replace.
std::expected<std::pair<UniqueFd, TempFile>, SysError> create_temp(int dir_fd) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::string prefix = ".tmp." + std::to_string(::getpid()) + ".";
  for (;;) {
    // Each attempt takes a fresh number, so a leftover ".tmp.42.0" in process 42 just leads to
    // ".tmp.42.1". Relaxed order is enough, as only the uniqueness of the number matters.
    std::string name = prefix + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL makes creation fail on an existing name, so another file is never opened or truncated
    // here.
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{UniqueFd(fd), TempFile(dir_fd, std::move(name))};
    // Interrupted, or a name left by an earlier process with this pid: try
    // the next one.
    if (errno != EINTR && errno != EEXIST) return std::unexpected(SysError::last());
  }
}

// Renames a written temporary over `name` in dir_fd.
std::expected<void, SysError> rename_over(int dir_fd, TempFile& temp, std::string_view name) {
  if (file_ops::renameat(dir_fd, temp.name().c_str(), std::string(name).c_str()) != 0) {
    return std::unexpected(SysError::last());
  }
  // The temporary name is gone once renamed, so there is nothing left to unlink.
  temp.keep();
  return {};
}

// The write loop of write_all and write_all_at; `write_some` is one write(2)
// or pwrite(2) of the rest, given how much is already written.
template <class WriteSome>
std::expected<void, SysError> write_loop(std::string_view bytes, std::size_t* done, WriteSome write_some) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // After a short write only the rest is passed on: if 4 of 10 bytes went out, the next call
    // gets the last 6 and written = 4, which write_all_at adds to its offset.
    const ssize_t n = write_some(bytes.substr(written), written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done != nullptr) *done = written;
      return std::unexpected(SysError::last());
    }
    written += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = written;
  return {};
}

// Writes the temporaries of a batch until the first failure, which is
// returned beside the temporaries written before it.
std::expected<void, SysError> write_temps(int dir_fd, std::span<const NamedText> files, std::vector<TempFile>& temps) {
  for (const NamedText& file : files) {
    auto created = create_temp(dir_fd);
    if (!created) return std::unexpected(created.error());
    auto& [fd, temp] = *created;
    if (auto written = write_all_at(fd.get(), file.text, 0); !written) return written;
    // release() gives up ownership before the close, so UniqueFd does not close the number again,
    // and the close's own error can still be reported.
    if (::close(fd.release()) != 0) return std::unexpected(SysError::last());
    // Pushed only when fully written, so temps[i] always belongs to files[i], and a file that
    // failed is unlinked as `created` goes out of scope.
    temps.push_back(std::move(temp));
  }
  return {};
}

}  // namespace

std::expected<UniqueFd, SysError> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
}

std::expected<void, SysError> write_all(int fd, std::string_view bytes, std::size_t* done) {
  return write_loop(bytes, done,
                    [fd](std::string_view rest, std::size_t) { return file_ops::write(fd, rest.data(), rest.size()); });
}

std::expected<void, SysError> write_all_at(int fd, std::string_view bytes, off_t offset) {
  return write_loop(bytes, nullptr, [fd, offset](std::string_view rest, std::size_t written) {
    return file_ops::pwrite(fd, rest.data(), rest.size(), offset + static_cast<off_t>(written));
  });
}

void set_sync_hook(SyncHook hook) { sync_hook = hook; }

std::expected<void, SysError> sync_fd(int fd) {
  // Called once per sync, not again for each EINTR retry.
  if (sync_hook != nullptr) sync_hook(fd);
  while (file_ops::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
  return {};
}

std::expected<void, SysError> sync_dir(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

std::expected<void, SysError> atomic_write(int dir_fd, std::string_view name, std::string_view text) {
  auto created = create_temp(dir_fd);
  if (!created) return std::unexpected(created.error());
  auto& [fd, temp] = *created;
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  if (::close(fd.release()) != 0) return std::unexpected(SysError::last());
  if (auto renamed = rename_over(dir_fd, temp, name); !renamed) return renamed;
  return sync_fd(dir_fd);
}

void set_batch_rename_hook(BatchRenameHook hook) { batch_rename_hook = hook; }

std::expected<void, SysError> atomic_write_many(int dir_fd, std::span<const NamedText> files) {
  std::vector<TempFile> temps;
  temps.reserve(files.size());
  // A failure here does not return yet: the temporaries finished before it still go through the
  // sync and renames below.
  std::expected<void, SysError> outcome = write_temps(dir_fd, files, temps);
  // Covers both an empty batch, which succeeds without touching the disk, and a failure on the
  // first file.
  if (temps.empty()) return outcome;
  // Must come before the first rename; otherwise a crash could leave a name pointing to text that
  // never reached the disk. Returning here unlinks all temporaries.
  if (file_ops::syncfs(dir_fd) != 0) return std::unexpected(SysError::last());
  for (std::size_t i = 0; i < temps.size(); ++i) {
    if (batch_rename_hook != nullptr) batch_rename_hook(i, temps.size());
    if (auto renamed = rename_over(dir_fd, temps[i], files[i].name); !renamed) {
      // Nothing has been renamed yet, so the directory needs no sync.
      if (i == 0) return renamed;
      outcome = std::move(renamed);
      break;
    }
  }
  // Syncs the renames that were made, even after a failure. An error from this sync is returned in
  // place of the earlier one.
  if (auto synced = sync_fd(dir_fd); !synced) return synced;
  return outcome;
}

}  // namespace core
