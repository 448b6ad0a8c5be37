/*
 * Replaces files by writing a temporary beside the target and renaming it over the name, so that
 * the target holds either the old content or the whole new one. TempFile owns the temporary's name
 * and unlinks it on an early return, until keep() is called after the rename. The order matters:
 * data is flushed before the rename, and the directory is synced last to make the rename itself
 * durable. atomic_write syncs its one file, while atomic_write_many flushes the file system once
 * for the batch.
 */
#include "core/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {
namespace {

// A temporary file that is unlinked when it goes, unless kept.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The source is disarmed, or its destructor would unlink a file that the new owner has still to
  // rename, as after the push_back in write_temps.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (armed_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Creates a temporary file beside dir/name whose name no other writer uses.
std::expected<std::pair<UniqueFd, std::filesystem::path>, SysError> create_temp(const std::filesystem::path& dir,
                                                                                const std::string& name) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::string prefix = name + ".tmp." + std::to_string(::getpid()) + ".";
  for (;;) {
    auto path = dir / (prefix + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed)));
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd) return std::pair{std::move(*fd), std::move(path)};
    // A name left by an earlier process with this pid: try the next one.
    if (fd.error().errno_value != EEXIST) return std::unexpected(fd.error());
  }
}

// The write loop of write_all and write_all_at; `write_some` is one write(2)
// or pwrite(2) of the rest, given how much is already written.
template <class WriteSome>
std::expected<void, SysError> write_loop(std::string_view bytes, std::size_t* done, WriteSome write_some) {
  // A short write goes on where it stopped: with 4 of 10 bytes out, the next call gets the last 6
  // and written = 4, which write_all_at adds to its offset. `done` is set on failure too.
  std::size_t written = 0;
  while (written < bytes.size()) {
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
std::expected<void, SysError> write_temps(const std::filesystem::path& dir, std::span<const NamedText> files,
                                          std::vector<TempFile>& temps) {
  for (const NamedText& file : files) {
    auto created = create_temp(dir, file.name);
    if (!created) return std::unexpected(created.error());
    auto& [fd, path] = *created;
    // Owned before the write, so a failed write or close removes this file, while those already in
    // `temps` stay for the caller to rename.
    TempFile temp(std::move(path));
    if (auto written = write_all_at(fd.get(), file.text, 0); !written) return written;
    // release() comes first so that UniqueFd does not close the same number again, even when close
    // fails.
    if (::close(fd.release()) != 0) return std::unexpected(SysError::last());
    temps.push_back(std::move(temp));
  }
  return {};
}

std::expected<void, SysError> sync_file_system(const std::filesystem::path& dir) {
  auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  if (::syncfs(fd->get()) != 0) return std::unexpected(SysError::last());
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
  return write_loop(bytes, done, [fd](std::string_view rest, std::size_t) {
    return ::write(fd, rest.data(), rest.size());
  });
}

std::expected<void, SysError> write_all_at(int fd, std::string_view bytes, off_t offset) {
  return write_loop(bytes, nullptr, [fd, offset](std::string_view rest, std::size_t written) {
    return ::pwrite(fd, rest.data(), rest.size(), offset + static_cast<off_t>(written));
  });
}

std::expected<void, SysError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(SysError::last());
  }
  return {};
}

std::expected<void, SysError> sync_dir(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

std::expected<void, SysError> atomic_write(const std::filesystem::path& dir, const std::string& name,
                                           std::string_view text) {
  auto created = create_temp(dir, name);
  if (!created) return std::unexpected(created.error());
  auto& [fd, path] = *created;
  TempFile temp(path);
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  if (::close(fd.release()) != 0) return std::unexpected(SysError::last());
  if (::rename(temp.path().c_str(), (dir / name).c_str()) != 0) return std::unexpected(SysError::last());
  // The temporary name no longer exists. If the directory sync below fails, the error is returned
  // with the new file already in place.
  temp.keep();
  return sync_dir(dir);
}

std::expected<void, SysError> atomic_write_many(const std::filesystem::path& dir, std::span<const NamedText> files) {
  std::vector<TempFile> temps;
  temps.reserve(files.size());
  std::expected<void, SysError> outcome = write_temps(dir, files, temps);
  // Empty either because there were no files, which is success, or because the first one failed;
  // `outcome` tells which.
  if (temps.empty()) return outcome;
  if (auto synced = sync_file_system(dir); !synced) return synced;
  // temps[i] belongs to files[i], since write_temps appends in order and stops at its first
  // failure. If the third of four files fails there, two are renamed and the third's error is
  // returned.
  for (std::size_t i = 0; i < temps.size(); ++i) {
    if (::rename(temps[i].path().c_str(), (dir / files[i].name).c_str()) != 0) {
      if (i == 0) return std::unexpected(SysError::last());
      // This replaces an error from write_temps, because it concerns an earlier file. The
      // temporaries not yet renamed are unlinked when `temps` goes. At i == 0 no name has changed,
      // so the directory needs no sync.
      outcome = std::unexpected(SysError::last());
      break;
    }
    temps[i].keep();
  }
  if (auto synced = sync_dir(dir); !synced) return synced;
  return outcome;
}

}  // namespace core
