#pragma once
// Start-up of the logging facility, for the service host.

#include "core/log/writer.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core::log {

struct InitError {
  enum class Kind {
    WriterStart,  // the writer thread could not be started
    Subscriber,   // a layer is already installed in this process
  };
  Kind kind;
  std::string detail;

  // "rivuzuv_udev logger init failed" or "failed to set global default
  // subscriber"; the host stops the process with it.
  std::string message() const;
};

// Keeps the log writer of an `init` running. Destroying it (or calling
// `shutdown`) writes every record accepted so far to its file and joins the
// writer thread; events after that still print their console lines.
class LoggingGuard {
 public:
  explicit LoggingGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&& other) noexcept;
  ~LoggingGuard() { shutdown(); }

  void shutdown();

 private:
  std::shared_ptr<LogWriter> writer_;
};

// Builds the filter from the log-filter variable's value (`filter_env_value`,
// nullptr when SPDLOG_LEVEL is unset) plus "zorv_voice_server=info" and
// "zorv_voice=info", printing malformed items and the notice about the
// static ceiling on standard error; starts the writer on `log_dir` with the
// service's values; installs a layer for `service_name` as the receiver of
// every logger's events. Once per process; call it before other threads log.
std::expected<LoggingGuard, InitError> init(std::string_view service_name, std::filesystem::path log_dir,
                                            const char* filter_env_value);

// {home}/zorv/var/logs, {home} being HOME when set and not empty, else the
// password database's home directory of the current user, else /tmp.
std::filesystem::path default_log_dir();

// The service's log directory: the value of ZORV_LOG_DIR when it is set and
// not empty (the system-wide unit points it at its LogsDirectory=), else
// default_log_dir(). The log file lies under it at zorv/voice/server.log.
std::filesystem::path log_dir();

}  // namespace core::log
