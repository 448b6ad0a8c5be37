/*
 * Formats each event twice, as a console line written at once and as a single-line record handed
 * to the writer. The layer resolves its log file when it is constructed; without one, handling an
 * event stops after the console. Both lines are built in one buffer per thread, so emitting
 * threads share no formatting state.
 */
#include "core/log/internal/layer.hpp"

#include "core/file_write.hpp"
#include "core/log/internal/file_set.hpp"
#include "core/log/journal.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace core::log::internal {
namespace {

// Each call clears the buffer, so a thread may use only one result at a time.
fmt::memory_buffer& scratch() {
  thread_local fmt::memory_buffer buffer;
  buffer.clear();
  return buffer;
}

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// Appends `text` with tabs as spaces and line breaks as "[BR]".
void append_one_line(fmt::memory_buffer& out, std::string_view text) {
  for (;;) {
    size_t special = text.find_first_of("\t\r\n");
    append(out, text.substr(0, special));
    if (special == std::string_view::npos) return;
    char c = text[special];
    text.remove_prefix(special + 1);
    if (c == '\t') {
      out.push_back(' ');
      continue;
    }
    append(out, "[BR]");
    // Consumes the LF of a CRLF pair so that it gives one "[BR]": "b\r\nc" becomes "b[BR]c", while
    // "\n\n" gives two.
    if (c == '\r' && text.starts_with('\n')) text.remove_prefix(1);
  }
}

}  // namespace

// Critical has no name of its own and prints as "ERROR".
std::string_view console_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    default: return "ERROR";
  }
}

unsigned level_code(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug: return 0;
    case Level::info: return 10;
    case Level::warn: return 30;
    default: return 254;
  }
}

void append_console_line(fmt::memory_buffer& out, Level level, std::string_view text) {
  out.push_back('[');
  append(out, console_name(level));
  append(out, "] ");
  append(out, text);
  out.push_back('\n');
}

void append_record_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                        std::string_view text) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // The two constant columns, "0" and "-", are part of the line format. Text comes last, after its
  // tabs are replaced, so a record has exactly five columns.
  fmt::format_to(std::back_inserter(out), "{}\t0\t{}\t-\t", seconds < 0 ? 0u : static_cast<uint32_t>(seconds),
                 level_code(level));
  append_one_line(out, text);
  out.push_back('\n');
}

// "zorv.voice.server" gives "zorv/voice/server.log" below the base. Splitting at every dot also
// means that no part can be "." or "..": such names yield empty parts and are refused.
std::optional<std::filesystem::path> log_file_path(const std::filesystem::path& base_dir,
                                                   std::string_view service_name) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = service_name.find('.');
    parts.push_back(service_name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    service_name.remove_prefix(dot + 1);
  }
  if (parts.size() > 3) return std::nullopt;
  for (std::string_view part : parts) {
    // Also rejects the empty service name, which splits into one empty part.
    if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  }
  std::filesystem::path path = base_dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) path /= parts[i];
  path /= std::string(parts.back()) + ".log";
  return path;
}

LogLayer::LogLayer(std::string_view service_name, std::shared_ptr<LogWriter> writer, Console console)
    : writer_(std::move(writer)), console_(console) {
  if (!writer_) return;
  // `file_` is set only when there is a writer, so handle() can test `file_` alone before it
  // dereferences `writer_`.
  if (auto path = log_file_path(writer_->config().base_dir, service_name)) file_ = writer_->register_file(*path);
}

void LogLayer::handle(Level level, std::string_view text, std::chrono::system_clock::time_point time) const {
  fmt::memory_buffer& line = scratch();
  const bool to_err = level >= Level::warn;
  append_console_line(line, level, text);
  const int console_fd = to_err ? console_.err_fd : console_.out_fd;
  // The finished line is prefixed as a whole, so that every line of a multi-line text carries the
  // priority. Write errors are ignored, and the record is still queued.
  if (to_err ? console_.err_priority : console_.out_priority) {
    (void)core::write_all(console_fd, prefix_lines(syslog_prefix(level), {line.data(), line.size()}));
  } else {
    (void)core::write_all(console_fd, {line.data(), line.size()});
  }
  if (!file_ || writer_->closed()) return;
  // The console line is already out, so the same buffer can be reused for the record.
  line.clear();
  append_record_line(line, time, level, text);
  // A full queue makes info and above wait, while trace and debug records are dropped rather than
  // hold up the thread.
  writer_->submit(*file_, {line.data(), line.size()}, level >= Level::info ? WhenFull::Wait : WhenFull::Drop);
}

void LogLayer::reopen() const {
  if (writer_) writer_->reopen();
}

void LogLayer::flush() const {
  if (writer_) writer_->flush();
}

}  // namespace core::log::internal
