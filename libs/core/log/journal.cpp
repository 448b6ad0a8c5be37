/*
 * Decides whether a descriptor is the stream named by JOURNAL_STREAM and, from that, which
 * priority marker text written to it needs. The answer for standard error is what stderr_prefix
 * bases its marker on, and prefix_lines then repeats a marker on each line of a text.
 */
#include "core/log/journal.hpp"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace core::log {

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int consumed = 0;
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2) return false;
  // `%n` records the characters read but does not count towards sscanf's result. For "8:12x"
  // consumed is 4, and the 'x' found there rejects the value.
  if (journal_stream[consumed] != '\0') return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

bool is_journal_stream(int fd) { return is_journal_stream(fd, std::getenv("JOURNAL_STREAM")); }

std::string_view syslog_prefix(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "<7>";
    case spdlog::level::info: return "<6>";
    case spdlog::level::warn: return "<4>";
    case spdlog::level::err: return "<3>";
    default: return "<2>";
  }
}

std::string_view stderr_prefix(spdlog::level::level_enum level) {
  // Worked out once, on the first call; a later redirection of descriptor 2 does not change it.
  static const bool journal = is_journal_stream(2);
  return journal ? syslog_prefix(level) : std::string_view();
}

std::string prefix_lines(std::string_view prefix, std::string_view lines) {
  std::string out;
  out.reserve(lines.size() + prefix.size());
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    out += prefix;
    out += lines.substr(0, end);
    lines.remove_prefix(end);
  }
  return out;
}

}  // namespace core::log
