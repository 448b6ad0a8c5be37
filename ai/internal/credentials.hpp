#pragma once
// Where a provider key comes from: its environment variable, or, when the
// variable is unset, a credential file that systemd provides
// (LoadCredential= puts it in $CREDENTIALS_DIRECTORY under the variable's
// name), so that a key need not sit in the service's environment.

#include <optional>
#include <string>
#include <string_view>

namespace ai::internal {

// `variable_value` when not null; otherwise the content of
// `credentials_dir`/`name` with one trailing line feed dropped, when
// `credentials_dir` is not null or empty and the file can be read; else
// nothing.
std::optional<std::string> key_value(std::string_view name, const char* variable_value, const char* credentials_dir);

// key_value with the process's variable `name` and CREDENTIALS_DIRECTORY.
std::optional<std::string> key_value(std::string_view name);

}  // namespace ai::internal
