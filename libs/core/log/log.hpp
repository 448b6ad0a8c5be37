#pragma once
// The program's logging facility: spdlog loggers named by target
// ("zorv_voice_server", "zorv_voice::transcriber", a library's name).
//
// Emit with spdlog's macros so that events below the compile-time ceiling
// (warning) vanish from the build:
//   SPDLOG_LOGGER_WARN(core::log::get("zorv_voice::transcriber"), "text {}", x);
// Never call logger->info() and the like directly: that would bypass the
// ceiling. Libraries' diagnostics come in through `library_event`, which is
// not subject to it.
//
// Every event that passes its logger's level is printed as a console line
// and, once `init` (core/log/setup.hpp) has run, appended as a record line
// to the log file by the writer thread.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>

namespace core::log {

using Level = spdlog::level::level_enum;

// The logger of a target, created on first use with the process-wide sink
// and the level the log filter gives that target. Thread-safe; never null.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Whether an event of `level` for `target` would be handled. Thread-safe.
bool enabled(std::string_view target, Level level);

// Hands one diagnostic of a library (curl, nghttp2, ...) to the facility
// under the library's own target. Thread-safe.
//   CURLOPT_DEBUGFUNCTION: library_event("curl", Level::debug, text)
void library_event(std::string_view target, Level level, std::string_view text);

// As library_event, for libraries that report through a printf-style
// callback (nghttp2_set_debug_vprintf_callback); one trailing line feed is
// dropped. Formats nothing when the event would not be handled.
void library_vprintf(std::string_view target, Level level, const char* format, va_list args);

// Closes the log files the writer holds open once the records emitted so far
// are written, so that the next records go to a new file at the same path
// (after the old file was renamed away). Does not wait. Thread-safe; does
// nothing before logging is set up.
void reopen_files();

// A key=value field of an event, for use as a format argument:
//   SPDLOG_LOGGER_WARN(logger, "stopped {} {}", field("count", 3), field("path", p));
// gives the event text `stopped count=3 path="a/b"`. Text values (anything
// convertible to std::string_view, and paths) are written quoted, with ",
// backslash and control characters escaped; other values as fmt writes them
// (numbers as digits, booleans as true/false). Holds references: use it only
// inside the logging statement.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

// Appends `text` quoted as core::quoted writes it.
void append_quoted(fmt::memory_buffer& out, std::string_view text);

}  // namespace core::log

template <class T>
struct fmt::formatter<core::log::Field<T>> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }

  template <class Context>
  auto format(const core::log::Field<T>& field, Context& context) const {
    auto out = fmt::format_to(context.out(), "{}=", field.name);
    if constexpr (std::is_convertible_v<const T&, std::string_view> ||
                  std::is_same_v<std::remove_cv_t<T>, std::filesystem::path>) {
      fmt::memory_buffer quoted;
      if constexpr (std::is_same_v<std::remove_cv_t<T>, std::filesystem::path>) {
        core::log::append_quoted(quoted, field.value.native());
      } else {
        core::log::append_quoted(quoted, field.value);
      }
      return std::copy(quoted.begin(), quoted.end(), out);
    } else {
      return fmt::format_to(out, "{}", field.value);
    }
  }
};
