#pragma once
// Where a provider key comes from: its environment variable, or, when the
// variable is unset, a credential file that systemd provides
// (LoadCredential= puts it in $CREDENTIALS_DIRECTORY under the variable's
// name), so that a key need not sit in the service's environment.
//
// A credential file is read only when it is a regular file of at most
// kMaxKeyFile bytes, opened without blocking and without following a
// symbolic link, so that a FIFO, a device or a link planted in its place
// can neither hold a caller nor lead it elsewhere. What a file gave is kept,
// keyed on the file's identity (device, inode, size, mtime and ctime), and
// the file is read again only when that changes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ai::internal {

// A key is short; a larger file is not one.
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

// A key as it was found: its text, or nothing. `refused` says why a
// credential file that is there was not taken ("<dir>/<name> is not a
// regular file", "... is larger than 64 KiB", ...); empty when it was taken
// or there is none.
struct KeyLookup {
  std::optional<std::string> key;
  std::string refused;
};

// `variable_value` when not null; otherwise the content of
// `credentials_dir`/`name` with one trailing line feed dropped, when
// `credentials_dir` is not null or empty and the file can be read as above;
// else nothing.
KeyLookup find_key(std::string_view name, const char* variable_value, const char* credentials_dir);

// find_key with the process's variable `name` and CREDENTIALS_DIRECTORY.
KeyLookup find_key(std::string_view name);

// The key alone, as find_key finds it.
std::optional<std::string> key_value(std::string_view name, const char* variable_value, const char* credentials_dir);

// How many times a credential file was opened for reading (not answered
// from what was kept); for tests.
std::size_t credential_file_reads();

}  // namespace ai::internal
