#include "quarn/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_ops.hpp"
#include "core/file_write.hpp"
#include "core/result.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "quarn/internal/file_io.hpp"
#include "quarn/internal/object_name.hpp"
#include "quarn/record_index.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

StoreError io_error(const core::SysError& error) { return StoreError(StoreError::Kind::IoError, error.message()); }

// Whether an open failed because nothing of the store is at the path.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

std::string file_name(Sid sid) { return internal::object_file_name(to_text(sid)); }

std::expected<fs::path, StoreError> expand_root(std::string_view root) {
  if (root != "~" && !root.starts_with("~/")) return fs::path(root);
  const std::string home = core::home_dir();
  if (home.empty()) return std::unexpected(StoreError(StoreError::Kind::HomeDirNotFound));
  if (root == "~") return fs::path(home);
  return fs::path(home) / root.substr(2);
}

// Reads .meta/config under its flock. An empty (new) file gets the
// configuration of a root with one contributor, written once; an existing
// configuration is only read, never rewritten, since on a root that
// several devices share each write would be a change for the file-sync
// engine to carry and reconcile. Contributor `id` must lie below
// num_contributors (0 counts as 1). Then registers the contributor and
// raises its counter past the sids of its class in use.
std::expected<StoreConfig, StoreError> load_config(int root_fd, std::uint16_t id) {
  auto fd = TRY_MAP(internal::open_below(root_fd, ".meta/config", O_RDWR | O_CREAT, 0666), io_error);
  auto lock = TRY_MAP(internal::FileLock::acquire(fd.get()), io_error);
  const std::string text = TRY_MAP(internal::read_all(fd.get()), io_error);
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  StoreConfig config;
  const bool fresh_root = text.empty();
  if (!fresh_root) {
    config = TRY_MAP(parse_config(text),
                     [](std::string message) { return StoreError(StoreError::Kind::InvalidName, std::move(message)); });
  }
  const std::uint16_t contributors = std::max<std::uint16_t>(config.num_contributors, 1);
  if (id >= contributors) {
    return std::unexpected(StoreError(
        StoreError::Kind::InvalidName,
        "contributor id " + std::to_string(id) +
            " is out of range: the store has num_contributors = " + std::to_string(config.num_contributors) +
            " (ids 0 to " + std::to_string(contributors - 1) + "); migrate the store for more devices first"));
  }
  const bool fresh_counter = !internal::has_details_at(root_fd, ".meta/" + std::to_string(id));
  TRY_MAP(register_contributor(root_fd, id, config), store_error_from_allocation);
  if (fresh_root) TRY_MAP(internal::rewrite_in_place(fd.get(), config_text(config)), io_error);
  TRY_MAP(lock.unlock(), io_error);
  // The config file may have just been created: make its name durable.
  TRY_MAP(internal::sync_dir_at(root_fd, ".meta"), io_error);
  TRY_MAP(raise_counter(root_fd, id, config, fresh_counter), store_error_from_allocation);
  return config;
}

// Fails when a symbolic link stands where an object file is to be written:
// it belongs to someone else, and replacing it would hide that.
std::expected<void, StoreError> refuse_link(int dir_fd, const ObjectDir& dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, dir.relative(name) + " is a symbolic link"));
  }
  return {};
}

}  // namespace

FileStore::FileStore(fs::path root, ObjectDir dir, StoreConfig config, std::uint16_t contributor)
    : root_(std::move(root)), dir_(std::move(dir)), contributor_(contributor), shared_(std::make_shared<Shared>()) {
  shared_->slot.config = config;
}

std::expected<FileStore, StoreError> FileStore::open(std::string_view root, std::string_view storage_name,
                                                     std::uint16_t contributor) {
  fs::path path = TRY(expand_root(root));
  // The root itself is the caller's configuration, links in it included;
  // the empty root is the working directory.
  if (!path.empty()) TRY_MAP(internal::make_dirs(path), io_error);
  ObjectDir dir = TRY_MAP(ObjectDir::open(path, storage_name), io_error);
  TRY_MAP(internal::make_dir_at(dir.root_fd(), ".meta"), io_error);
  const StoreConfig config = TRY(load_config(dir.root_fd(), contributor));
  return FileStore(std::move(path), std::move(dir), config, contributor);
}

StoreConfig FileStore::config() const {
  core::ReaderLock guard(shared_->slot.mutex);
  return shared_->slot.config;
}

std::expected<std::string, OperationError> FileStore::read(std::string_view sid_text) const {
  const Sid sid = TRY(parse_sid(sid_text));
  const std::string name = file_name(sid);
  auto fd = dir_.open_file(name, O_RDONLY);
  auto text = fd ? internal::read_file(fd->get()) : std::unexpected(fd.error());
  if (!text) {
    // Nothing exists there when the path leads nowhere (no file, a plain
    // file where the type's directory should be, or a symbolic link on the
    // way, which is not the store's), or when even its details cannot be
    // read.
    if (is_absent(text.error().errno_value) || !dir_.holds(name)) {
      return std::unexpected(StoreError(StoreError::Kind::NotFound, to_text(sid)));
    }
    return std::unexpected(io_error(text.error()));
  }
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(StoreError(StoreError::Kind::IoError, "stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::expected<Sid, StoreError> FileStore::allocate() const {
  return TRY_MAP(quarn::allocate(dir_.root_fd(), contributor_, shared_->slot), store_error_from_allocation);
}

std::expected<void, StoreError> FileStore::write(Sid sid, std::string_view text) const {
  const core::UniqueFd dir = TRY_MAP(dir_.make(), io_error);
  const std::string name = file_name(sid);
  TRY(refuse_link(dir.get(), dir_, name));
  TRY_MAP(core::atomic_write(dir.get(), name, text), io_error);
  return {};
}

std::expected<void, StoreError> FileStore::write_many(std::span<const std::pair<Sid, std::string>> objects) const {
  if (objects.empty()) return {};
  const core::UniqueFd dir = TRY_MAP(dir_.make(), io_error);
  std::vector<core::NamedText> files;
  files.reserve(objects.size());
  std::expected<void, StoreError> refused;
  for (const auto& [sid, text] : objects) {
    std::string name = file_name(sid);
    refused = refuse_link(dir.get(), dir_, name);
    if (!refused) break;
    files.push_back({std::move(name), text});
  }
  // The files before a refused one are written, as before any failure.
  if (!files.empty()) TRY_MAP(core::atomic_write_many(dir.get(), files), io_error);
  return refused;
}

std::expected<bool, OperationError> FileStore::remove(std::string_view sid_text, bool sync) const {
  const Sid sid = TRY(parse_sid(sid_text));
  const std::string name = file_name(sid);
  // A link in place of the directory is not the store's: nothing of the
  // store exists there. A link in place of the object file is removed as
  // itself.
  auto dir = dir_.open_dir(sync ? O_RDONLY : O_PATH);
  if (!dir) {
    if (dir_.holds(name)) return std::unexpected(io_error(dir.error()));
    return true;
  }
  if (core::file_ops::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    const core::SysError error = core::SysError::last();
    if (internal::has_details_at(dir->get(), name)) return std::unexpected(io_error(error));
  }
  // Also when there was nothing to remove: an earlier removal of the same
  // name may not be durable yet.
  if (sync) TRY_MAP(core::sync_fd(dir->get()), io_error);
  return true;
}

std::vector<std::string> FileStore::list() const { return list_objects(dir_, false).sids; }

bool FileStore::exists(std::string_view sid_text) const {
  const auto sid = parse_sid(sid_text);
  return sid && dir_.holds(file_name(*sid));
}

}  // namespace quarn
