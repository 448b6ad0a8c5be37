#pragma once
// File-system work confined to one directory: every path is taken relative
// to a directory descriptor and resolved without following a symbolic link
// and without leaving that directory ("..", absolute paths and links are
// refused). A tree that someone rearranged with links therefore never leads
// an operation outside it. Errors are errno values.

#include <dirent.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// Opens a directory to work below: `path` as given (links in it are
// followed; it is the caller's own configuration), the empty path meaning
// the working directory.
std::expected<UniqueFd, int> open_root_dir(std::string_view path);

// Opens `relative` below `dir_fd` with `flags` (O_CLOEXEC added). Refuses
// (ELOOP, EXDEV or ENOTDIR) any path whose resolution meets a symbolic link,
// "..", or an absolute start. Uses openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where the kernel has it, open_beneath_stepwise
// otherwise.
std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// The same without openat2: one component at a time with O_NOFOLLOW, every
// component but the last opened as a directory. Exposed for its tests.
std::expected<UniqueFd, int> open_beneath_stepwise(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// Creates the directories of `relative` below `dir_fd` that are missing
// (mode 0777 before the umask) and opens the last one. Each directory it
// creates survives a crash once this returns: the directory it was made in
// is synced. A component that is a symbolic link or not a directory fails
// the call (ELOOP or ENOTDIR), as does a failed sync (its errno value).
std::expected<UniqueFd, int> make_dirs_beneath(int dir_fd, std::string_view relative);

// Calls `visit` with each entry of `dir_fd` ("." and ".." left out), from
// the directory's start, through a descriptor of its own (dir_fd's offset
// is left alone); false when the directory cannot be read to its end. The
// one loop over a directory's entries.
bool for_each_entry(int dir_fd, const std::function<void(const struct dirent& entry)>& visit);

// The names of the entries of `dir_fd`, "." and ".." left out; empty when
// it cannot be read.
std::vector<std::string> list_entries(int dir_fd);

// Removes the entry `name` of `dir_fd`: a directory with everything in it
// (never entering a symbolic link), anything else (a link included) by
// unlinking the entry. Goes on after a failure; true when the entry is gone.
bool remove_tree_at(int dir_fd, std::string_view name);

// The error to report for a call on `relative` below dir_fd that failed
// with errno `error`: "<the leading part of relative that is a symbolic
// link> is a symbolic link" (with ELOOP) when one of its components is a
// link, else the system's description of `error`. Never looks behind a
// link.
SysError beneath_error(int dir_fd, std::string_view relative, int error);

}  // namespace core
