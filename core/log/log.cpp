/*
 * Finds a logger in spdlog's registry or registers a new one on stderr, under one lock, since
 * registering a name twice makes spdlog throw.
 */
#include "core/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>

namespace core::log {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace core::log
