#pragma once
// The files a user names to a command: the text a note is read from (a file
// or standard input) and the scratch file an editor works on.

#include <filesystem>
#include <string>
#include <string_view>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/command_context.hpp"

namespace zorvctl::internal {

// The text of `input`: a file, or standard input for "-"; it must be UTF-8.
Result<std::string> read_input(const Context& ctx, const std::string& input);

// Writes `bytes` to `path` (replacing it), refusing to follow a symbolic
// link at `path`.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zorvctl::internal
