#pragma once
// Writing files: the one loop that writes a whole buffer, syncs, and the
// atomic replacement of a file. Each reads errno once, at the failing call.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// open(2) with O_CLOEXEC added, retried on EINTR; mode applies when a file
// is created.
std::expected<UniqueFd, SysError> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Writes all of `bytes` at the descriptor's position, retrying on EINTR and
// after short writes. `done`, when given, counts the bytes written, also
// when a write fails.
std::expected<void, SysError> write_all(int fd, std::string_view bytes, std::size_t* done = nullptr);

// The same with pwrite(2) from `offset`; the descriptor's position stays.
std::expected<void, SysError> write_all_at(int fd, std::string_view bytes, off_t offset);

// fsync(2), retried on EINTR.
std::expected<void, SysError> sync_fd(int fd);

// Called by sync_fd with the descriptor just before its fsync(2). Nothing
// is called unless a test sets it, before any thread syncs.
using SyncHook = void (*)(int fd);
void set_sync_hook(SyncHook hook);

// fsync(2) of a directory, making the names in it durable.
std::expected<void, SysError> sync_dir(const std::filesystem::path& path);

// Replaces the entry `name` of the directory dir_fd (opened for reading,
// not O_PATH: it is synced) with a file holding
// `text`, so that readers see the old or the new text, never part of one,
// and the new text survives a crash once this returns: a temporary file is
// written, synced, renamed over `name`, and the directory is synced. The
// temporary name is short and not derived from `name` (".tmp.<pid>.<n>",
// n from a counter of the process, created exclusively), so any name up to
// the system's limit can be replaced. A symbolic link at `name` is replaced
// as an entry, never followed. On failure the temporary file is removed.
std::expected<void, SysError> atomic_write(int dir_fd, std::string_view name, std::string_view text);

// One file of a batch: the entry `name` is to hold text.
struct NamedText {
  std::string name;
  std::string_view text;
};

// Replaces several entries of dir_fd as atomic_write does one (the same
// temporary names), but makes them durable together: all temporaries are
// written first, one syncfs(2) makes them durable, each is then renamed over
// its name, and the directory is synced once. Every file is whole, old or
// new, at every instant. The first failure stops the batch; the files
// before it are still completed (made durable, renamed, directory synced)
// and the failure is returned. Temporaries that were not renamed are
// removed.
std::expected<void, SysError> atomic_write_many(int dir_fd, std::span<const NamedText> files);

// Called by atomic_write_many before each rename, once every temporary of
// the batch is durable, with the number of files renamed so far and the
// batch size. Nothing is called unless the test build of the server sets
// it, before any thread writes.
using BatchRenameHook = void (*)(std::size_t renamed, std::size_t total);
void set_batch_rename_hook(BatchRenameHook hook);

}  // namespace core
