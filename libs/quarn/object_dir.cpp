/*
 * Reaches one named directory and its files through a single descriptor of the store root. The
 * methods below open() build a path relative to that root and hand it to the internal helpers.
 */
#include "quarn/object_dir.hpp"

#include <fcntl.h>

#include "core/beneath.hpp"
#include "quarn/internal/file_io.hpp"

namespace quarn {

// Only the root is opened here; the named directory may still be missing until make() is called.
std::expected<ObjectDir, core::SysError> ObjectDir::open(const std::filesystem::path& root, std::string_view name) {
  auto fd = core::open_root_dir(root.native());
  if (!fd) return std::unexpected(core::SysError(core::errno_text(fd.error()), fd.error()));
  // Copies share this descriptor, which closes when the last owner goes.
  return ObjectDir(std::make_shared<const core::UniqueFd>(std::move(*fd)), std::string(name));
}

std::string ObjectDir::relative(std::string_view file) const {
  std::string path = name_;
  path += '/';
  path += file;
  return path;
}

std::expected<core::UniqueFd, core::SysError> ObjectDir::open_dir(int flags) const {
  return internal::open_below(root_fd(), name_, flags | O_DIRECTORY);
}

std::expected<core::UniqueFd, core::SysError> ObjectDir::make() const {
  if (auto made = internal::make_dir_at(root_fd(), name_); !made) return std::unexpected(made.error());
  // O_DIRECTORY, added by open_dir, makes this fail when the name belongs to a plain file.
  return open_dir(O_RDONLY);
}

std::expected<core::UniqueFd, core::SysError> ObjectDir::open_file(std::string_view file, int flags,
                                                                   mode_t mode) const {
  return internal::open_below(root_fd(), relative(file), flags, mode);
}

bool ObjectDir::holds(std::string_view file) const { return internal::has_details_at(root_fd(), relative(file)); }

}  // namespace quarn
