/*
 * Brings logging up in a fixed order: build the filter, print its diagnostics, start the writer,
 * then install a layer on top of that writer. A failure in either of the last two steps comes back
 * as an InitError, while success returns the guard that later shuts the writer down. The directory
 * helpers work out a path from the environment that a caller can pass in.
 */
#include "core/log/setup.hpp"

#include "core/file_write.hpp"
#include "core/log/internal/facility.hpp"
#include "core/log/internal/file_set.hpp"
#include "core/log/journal.hpp"
#include "core/sys_error.hpp"

#include <unistd.h>

#include <cstdlib>

namespace core::log {

// Both texts are fixed: they are what the service has always printed when
// its logging cannot start, whatever they seem to name.
std::string InitError::message() const {
  switch (kind) {
    case Kind::WriterStart: return "rivuzuv_udev logger init failed";
    case Kind::Subscriber: return "failed to set global default subscriber";
  }
  return "failed to set global default subscriber";
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    // The current writer must finish before its handle is replaced, as this guard can no longer
    // reach it afterwards.
    shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void LoggingGuard::shutdown() {
  // A moved-from guard holds no writer, so destroying it does nothing.
  if (writer_) writer_->shutdown();
}

std::expected<LoggingGuard, InitError> init(std::string_view service_name, std::filesystem::path log_dir,
                                            const char* filter_env_value) {
  internal::BuiltFilter built = internal::build_filter(filter_env_value);
  std::string diagnostics;
  for (const auto& line : built.diagnostics) {
    diagnostics += stderr_prefix(spdlog::level::warn);
    diagnostics += line + '\n';
  }
  (void)core::write_all(STDERR_FILENO, diagnostics);

  LogWriterConfig config;
  config.base_dir = std::move(log_dir);
  auto writer = LogWriter::start(std::move(config));
  if (!writer) return std::unexpected(InitError{InitError::Kind::WriterStart, writer.error().message()});

  internal::Console console{.out_priority = is_journal_stream(STDOUT_FILENO),
                            .err_priority = is_journal_stream(STDERR_FILENO)};
  auto layer = std::make_unique<internal::LogLayer>(service_name, *writer, console);
  if (!internal::Facility::instance().install(std::move(built.filter), std::move(layer))) {
    return std::unexpected(InitError{InitError::Kind::Subscriber, "a log layer is already installed"});
  }
  // The caller has to keep the guard: discarding it runs its destructor, which ends file logging
  // at once.
  return LoggingGuard(std::move(*writer));
}

std::filesystem::path default_log_dir() {
  std::string home = core::home_dir();
  if (home.empty()) home = "/tmp";
  return std::filesystem::path(home) / "zorv" / "var" / "logs";
}

std::filesystem::path log_dir() {
  const char* configured = std::getenv("ZORV_LOG_DIR");
  // An empty ZORV_LOG_DIR counts as unset, so it never yields an empty path.
  if (configured != nullptr && *configured != '\0') return configured;
  return default_log_dir();
}

}  // namespace core::log
