#pragma once
// Files on the client's side of export and import, reached below a
// directory opened once without following a symbolic link
// (core::open_beneath): a link planted in a directory being imported, in an
// export's target or in the service's data directory never leads a read or a
// write anywhere else. Only the directory's own path, the user's argument,
// is followed as given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "zorvctl/error.hpp"

namespace zorvctl::internal {

// A plain entry name: not empty, no "/", not "." or "..".
bool is_plain_name(std::string_view name);

// The path `name` below the relative directory `dir` ("" for the top).
std::string join_below(const std::string& dir, const std::string& name);

// What an entry is, looked at without following it.
enum class EntryKind { Missing, File, Directory, Link, Other };

struct LocalDir {
  core::UniqueFd fd;
  std::filesystem::path shown;  // as messages name it

  // shown / relative, for messages.
  std::string show(std::string_view relative) const;
  EntryKind kind(const std::string& relative) const;
  // The names of the directory `relative` (empty for this one), sorted; "."
  // and ".." left out. Fails when it cannot be opened (a link included).
  Result<std::vector<std::string>> list(const std::string& relative) const;
};

// Opens `path` as given; with `create`, makes it and its missing parents
// first (as mkdir -p).
Result<LocalDir> open_local_dir(const std::filesystem::path& path, bool create);

// The regular file `relative` below `dir`. Refuses a link in any component,
// anything but a regular file, and a file of more than `limit` bytes, each
// with a message naming the file.
Result<std::string> read_below(const LocalDir& dir, const std::string& relative, std::size_t limit);

// Makes the directory `relative` and its missing parents below `dir`.
Result<void> make_dir_below(const LocalDir& dir, const std::string& relative);

// Writes `bytes` as the file `relative` below `dir`, replacing it.
Result<void> write_below(const LocalDir& dir, const std::string& relative, std::string_view bytes);

// Copies the regular file `from` below `source` to `to` below `target`
// (replacing it); the number of bytes copied.
Result<std::uint64_t> copy_below(const LocalDir& source, const std::string& from, const LocalDir& target,
                                 const std::string& to);

// Copies the open file `in`, from its start, as the entry `name` of the
// directory `relative` below `target`: written under a temporary name,
// synced, and renamed over `name`, so that a reader of `name` (a running
// transcription) sees the old file or the new one, never a mix. A symbolic
// link or anything but a regular file at `name` is refused. `shown` names
// `in` in messages. The number of bytes copied.
Result<std::uint64_t> replace_below(int in, const std::string& shown, const LocalDir& target,
                                    const std::string& relative, const std::string& name);

}  // namespace zorvctl::internal
