#pragma once
// Console lines for the system journal: when a standard stream of the
// process is the journal's stream (systemd names it in JOURNAL_STREAM as
// "<device>:<inode>"), each line written to it starts with the syslog
// priority in angle brackets, which the journal takes as the line's level.

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>

namespace core::log {

// Whether `fd` is the stream that `journal_stream` (the value of
// JOURNAL_STREAM, nullptr when unset) names.
bool is_journal_stream(int fd, const char* journal_stream);

// is_journal_stream(fd, getenv("JOURNAL_STREAM")).
bool is_journal_stream(int fd);

// "<7>" for trace and debug, "<6>" info, "<4>" warn, "<3>" error, "<2>"
// critical.
std::string_view syslog_prefix(spdlog::level::level_enum level);

// syslog_prefix(level) when standard error is the journal's stream, else
// empty: for the lines the process writes on standard error by itself.
std::string_view stderr_prefix(spdlog::level::level_enum level);

// `lines` with `prefix` at the start of each of its lines: the journal reads
// every line on its own, so every line of a text that spans several carries
// the priority. A line feed at the very end ends the last line and starts
// none. An empty prefix leaves the text as it is.
std::string prefix_lines(std::string_view prefix, std::string_view lines);

}  // namespace core::log
