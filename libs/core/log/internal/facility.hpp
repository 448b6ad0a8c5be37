#pragma once
// The process-wide logging state: the filter, the installed layer and the
// one sink every logger of `core::log::get` writes to. The only mutable
// global of the program; it lives until the process ends.

#include "core/log/internal/filter.hpp"
#include "core/log/internal/layer.hpp"
#include "core/mutex.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace core::log::internal {

class Facility {
 public:
  static Facility& instance();

  // See core::log::get.
  std::shared_ptr<spdlog::logger> get(std::string_view target);

  // Makes `layer` the receiver of every event and `filter` the levels of
  // every logger, existing ones included. Loggers registered with spdlog by
  // other means get the process-wide sink too; call this before other
  // threads log through such loggers. Returns false, changing nothing, when
  // a layer is already installed.
  bool install(LogFilter filter, std::unique_ptr<LogLayer> layer);

  // Called by the sink on the emitting thread.
  const LogLayer& current() const { return *current_.load(std::memory_order_acquire); }

 private:
  Facility();

  Mutex mutex_;
  LogFilter filter_ ZORV_GUARDED_BY(mutex_);
  std::unique_ptr<LogLayer> installed_ ZORV_GUARDED_BY(mutex_);  // kept for the life of the process
  const LogLayer console_only_;                                  // the receiver until one is installed
  std::atomic<const LogLayer*> current_;                         // installed_ or console_only_
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace core::log::internal
