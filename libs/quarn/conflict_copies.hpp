#pragma once
// Conflict copies: when two devices changed one object file before a
// file-sync engine carried either change, the engine keeps one version
// under the object's name and the other under a name of its own beside it:
//   Syncthing  <sid>.sync-conflict-<yyyymmdd>-<hhmmss>-<device>.qtoml
//   Unison     <sid> (conflict<anything>).qtoml   (with -copyonconflict)
// The store lists neither (they are not object files); the voice service
// turns them into new objects.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys_error.hpp"
#include "quarn/object_dir.hpp"

namespace quarn {

// The sid text of the object a conflict copy's file name belongs to;
// nothing for any other name.
std::optional<std::string_view> sid_of_conflict_copy(std::string_view name);

// The file names of the conflict copies in the directory, sorted; empty
// when it is missing or unreadable. Symbolic links are left out.
std::vector<std::string> list_conflict_copies(const ObjectDir& dir);

// The text of a conflict copy (not UTF-8: an error), reached without
// following a link.
std::expected<std::string, core::SysError> read_conflict_copy(const ObjectDir& dir, std::string_view name);

// Removes a conflict copy and syncs the directory; a copy already gone is
// success.
std::expected<void, core::SysError> remove_conflict_copy(const ObjectDir& dir, std::string_view name);

}  // namespace quarn
