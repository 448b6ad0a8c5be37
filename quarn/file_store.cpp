/*
 * Keeps objects as text files named after their sid in one directory under a root, next to a
 * shared .meta/config. Opening creates .meta, then loads, registers and rewrites the config under
 * a lock, and the resulting config seeds the slot that allocate() later uses. Callers pass a sid
 * as text to read, remove and exists, which parse it before a path is built from it, while write
 * and write_many take a parsed Sid and create the object directory on demand. Lower-level system
 * errors are turned into StoreError at this layer.
 */
#include "quarn/file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

StoreError io_error(const core::SysError& error) { return StoreError(StoreError::Kind::IoError, error.message()); }

constexpr std::string_view kSuffix = ".qtoml";

// Whether something exists at the path: its details (following links) can
// be read. Any failure, "not a directory" included, counts as nothing.
bool has_details(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Only "~" and a leading "~/" are expanded: with home "/h", "~/data" becomes "/h/data", while
// "~bob/x" stays a plain relative path. An empty home directory is an error only when the root
// needs it.
std::expected<fs::path, StoreError> expand_root(std::string_view root) {
  if (root != "~" && !root.starts_with("~/")) return fs::path(root);
  const std::string home = core::home_dir();
  if (home.empty()) return std::unexpected(StoreError(StoreError::Kind::HomeDirNotFound));
  if (root == "~") return fs::path(home);
  return fs::path(home) / root.substr(2);
}

// Reads .meta/config (empty: {0, 4}), registers contributor 0 and writes
// the config back, all under the config file's flock.
std::expected<StoreConfig, StoreError> load_config(const fs::path& root) {
  auto fd = TRY_MAP(core::open_file(root / ".meta" / "config", O_RDWR | O_CREAT), io_error);
  // Taken before the read, so that reading, registering and rewriting are one step for others
  // using this lock. The lock is declared after fd and thus destroyed first, so an early return
  // unlocks a descriptor that is still open.
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  StoreConfig config;
  if (!text.empty()) {
    config = TRY_MAP(parse_config(text), [](std::string message) {
      return StoreError(StoreError::Kind::InvalidName, std::move(message));
    });
  }
  TRY_MAP(register_contributor(root, 0, config), store_error_from_allocation);
  TRY_MAP(internal::rewrite_in_place(fd.get(), config_text(config)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  // The config file may have just been created: make its name durable.
  TRY_MAP(core::sync_dir(root / ".meta"), io_error);
  return config;
}

}  // namespace

FileStore::FileStore(fs::path root, std::string_view storage_name, StoreConfig config)
    : root_(std::move(root)), dir_(root_ / storage_name), shared_(std::make_shared<Shared>()) {
  shared_->slot.config = config;
}

std::expected<FileStore, StoreError> FileStore::open(std::string_view root, std::string_view storage_name) {
  fs::path path = TRY(expand_root(root));
  // O_CREAT in load_config creates the config file but not its directory, so .meta has to exist
  // first.
  TRY_MAP(internal::make_dirs(path / ".meta"), io_error);
  const StoreConfig config = TRY(load_config(path));
  return FileStore(std::move(path), storage_name, config);
}

fs::path FileStore::object_path(Sid sid) const { return dir_ / (to_text(sid) + std::string(kSuffix)); }

std::expected<std::string, Error> FileStore::read(std::string_view sid_text) const {
  const Sid sid = TRY(parse_sid(sid_text));
  const fs::path path = object_path(sid);
  auto text = internal::read_file(path);
  if (!text) {
    // Nothing exists there when even its details cannot be read (no file,
    // or a plain file where the type's directory should be).
    if (!has_details(path)) return std::unexpected(StoreError(StoreError::Kind::NotFound, to_text(sid)));
    return std::unexpected(io_error(text.error()));
  }
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::expected<Sid, StoreError> FileStore::allocate() const {
  // The slot is reached through a shared_ptr, so this const method can still hand it on as mutable
  // state.
  return TRY_MAP(quarn::allocate(root_, contributor_, shared_->slot), store_error_from_allocation);
}

std::expected<void, StoreError> FileStore::write(Sid sid, std::string_view text) const {
  // open() creates only .meta; the object directory appears with the first write.
  TRY_MAP(internal::make_dirs(dir_), io_error);
  const std::string name = to_text(sid) + std::string(kSuffix);
  TRY_MAP(core::atomic_write(dir_, name, text), io_error);
  return {};
}

std::expected<void, StoreError> FileStore::write_many(std::span<const std::pair<Sid, std::string>> objects) const {
  // An empty batch succeeds without creating the directory.
  if (objects.empty()) return {};
  TRY_MAP(internal::make_dirs(dir_), io_error);
  std::vector<core::NamedText> files;
  files.reserve(objects.size());
  for (const auto& [sid, text] : objects) files.push_back({to_text(sid) + std::string(kSuffix), text});
  TRY_MAP(core::atomic_write_many(dir_, files), io_error);
  return {};
}

// The result is true even when no file was there; only a sid that does not parse or a failed
// unlink of something still present gives an error.
std::expected<bool, Error> FileStore::remove(std::string_view sid_text) const {
  const Sid sid = TRY(parse_sid(sid_text));
  const fs::path path = object_path(sid);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Captured before has_details, whose stat may overwrite errno.
    const core::SysError error = core::SysError::last();
    if (has_details(path)) return std::unexpected(io_error(error));
  }
  return true;
}

std::vector<std::string> FileStore::list() const {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> sids;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The strict size test drops a file named just ".qtoml", whose stem would be empty.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
      const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
      if (parse_sid(stem)) sids.emplace_back(stem);
    }
    errno = 0;
  }
  // Noted before closedir, which may change errno. A listing that broke off is given as empty, not
  // as a partial one.
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return {};
  return sids;
}

bool FileStore::exists(std::string_view sid_text) const {
  // Text that is no sid counts as not existing instead of being an error.
  const auto sid = parse_sid(sid_text);
  return sid && has_details(object_path(*sid));
}

}  // namespace quarn
