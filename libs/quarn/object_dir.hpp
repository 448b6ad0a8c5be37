#pragma once
// The directory of one record type below a store root, <root>/<type>,
// reached from a descriptor of the root that is opened once. Every file of
// the store is opened, created, renamed and removed relative to that
// descriptor, and no symbolic link below the root is ever followed: a link
// where a directory or an object file should be is foreign to the store.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace quarn {

// An open store root, shared by the copies of a store.
using RootFd = std::shared_ptr<const core::UniqueFd>;

class ObjectDir {
 public:
  // Opens root for reading (the path as configured, links in it followed;
  // the empty path is the working directory) and names the directory
  // `name` in it.
  static std::expected<ObjectDir, core::SysError> open(const std::filesystem::path& root, std::string_view name);

  ObjectDir(RootFd root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

  int root_fd() const { return root_->get(); }

  // "<name>/<file>": a file's path below the root.
  std::string relative(std::string_view file) const;

  // The directory, opened with `flags` (O_DIRECTORY added). A link in its
  // place fails with "<name> is a symbolic link".
  std::expected<core::UniqueFd, core::SysError> open_dir(int flags) const;

  // Creates the directory when it is missing (syncing the root), then opens
  // it for reading, failing as open_dir does.
  std::expected<core::UniqueFd, core::SysError> make() const;

  // Opens <name>/<file> with `flags`. A link on the way or at the file
  // fails with "<the part that is a link> is a symbolic link".
  std::expected<core::UniqueFd, core::SysError> open_file(std::string_view file, int flags, mode_t mode = 0) const;

  // Whether something other than a symbolic link is at <name>/<file>,
  // reached without following a link: its details can be read.
  bool holds(std::string_view file) const;

 private:
  RootFd root_;
  std::string name_;
};

}  // namespace quarn
