#pragma once
// The log layer: turns one event into a console line and a record line.
//
//   console line  "[WARN] text\n"; trace, debug and info to standard output,
//                 warn and error to standard error
//   record line   seconds<TAB>0<TAB>level code<TAB>-<TAB>text<LF>, with every
//                 tab in the text turned into a space and every line break
//                 (LF, CR or CRLF) into "[BR]"

#include "core/log/writer.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace core::log::internal {

using Level = spdlog::level::level_enum;

// Where console lines go; tests point these at files of their own.
struct Console {
  int out_fd = 1;
  int err_fd = 2;
  // Lines on that stream start with their syslog priority ("<4>"), every
  // line of a text that spans several: set when the stream is the journal's
  // (core/log/journal.hpp).
  bool out_priority = false;
  bool err_priority = false;
};

std::string_view console_name(Level level);
unsigned level_code(Level level);

void append_console_line(fmt::memory_buffer& out, Level level, std::string_view text);
// `time` before the epoch is written as 0.
void append_record_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                        std::string_view text);

// The log file of a service name: the name split at '.' into one to three
// non-empty parts without '/' or '\', the last one the file name with ".log"
// appended, the others directories under `base_dir`. Empty when the name
// gives no file.
std::optional<std::filesystem::path> log_file_path(const std::filesystem::path& base_dir,
                                                   std::string_view service_name);

class LogLayer {
 public:
  // Without a writer, or with a service name that gives no file, the layer
  // prints console lines only. Shares ownership of the writer.
  LogLayer(std::string_view service_name, std::shared_ptr<LogWriter> writer, Console console = {});

  // Handles one event that passed the filter: prints its console line, then
  // queues its record line unless the writer is closed. Runs on the emitting
  // thread; any number of threads at once. May wait while the writer's queue
  // is full (info and above).
  void handle(Level level, std::string_view text, std::chrono::system_clock::time_point time) const;

  // Waits until the writer has written every record queued so far.
  void flush() const;

  // Has the writer close its files, to open them again for the next records.
  void reopen() const;

 private:
  std::shared_ptr<LogWriter> writer_;
  std::optional<FileId> file_;
  Console console_;
};

}  // namespace core::log::internal
