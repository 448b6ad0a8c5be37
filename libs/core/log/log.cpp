/*
 * Forwards logger lookup and file reopening to the one process-wide Facility, brings library
 * diagnostics in as log events, and supplies the quoting for event fields. Both library entry
 * points find the logger by target and hand over finished text, which spdlog does not read as a
 * format string.
 */
#include "core/log/log.hpp"

#include "core/log/internal/facility.hpp"
#include "core/quote.hpp"

#include <array>
#include <cstdio>
#include <iterator>

namespace core::log {

std::shared_ptr<spdlog::logger> get(std::string_view target) { return internal::Facility::instance().get(target); }

void reopen_files() { internal::Facility::instance().current().reopen(); }

bool enabled(std::string_view target, Level level) { return get(target)->should_log(level); }

void library_event(std::string_view target, Level level, std::string_view text) {
  get(target)->log(level, spdlog::string_view_t(text.data(), text.size()));
}

void library_vprintf(std::string_view target, Level level, const char* format, va_list args) {
  auto logger = get(target);
  if (!logger->should_log(level)) return;
  std::array<char, 1024> small;
  va_list copy;
  // The first vsnprintf uses up the list it gets, so args must stay untouched for the second.
  va_copy(copy, args);
  int length = std::vsnprintf(small.data(), small.size(), format, copy);
  va_end(copy);
  if (length < 0) return;
  std::string text;
  // The length excludes the terminating NUL: 1023 still fits, 1024 does not.
  if (static_cast<size_t>(length) < small.size()) {
    text.assign(small.data(), static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  if (text.ends_with('\n')) text.pop_back();
  logger->log(level, spdlog::string_view_t(text.data(), text.size()));
}

void append_quoted(fmt::memory_buffer& out, std::string_view text) {
  const std::string shown = core::quoted(text);
  out.append(shown.data(), shown.data() + shown.size());
}

}  // namespace core::log
