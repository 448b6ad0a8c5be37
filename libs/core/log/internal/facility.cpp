#include "core/log/internal/facility.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <string>

namespace core::log::internal {
namespace {

// The sink of every logger: hands events to whichever layer is current. No
// lock of its own; the layer is safe for any number of threads.
class FacilitySink final : public spdlog::sinks::sink {
 public:
  explicit FacilitySink(const Facility& facility) : facility_(facility) {}

  void log(const spdlog::details::log_msg& message) override {
    facility_.current().handle(message.level, {message.payload.data(), message.payload.size()}, message.time);
  }
  // Blocks until the writer has written everything queued (logger->flush()).
  void flush() override { facility_.current().flush(); }
  // Lines have one fixed form.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  const Facility& facility_;
};

}  // namespace

Facility& Facility::instance() {
  // Never destroyed: loggers may be used from static destructors.
  static Facility* facility = new Facility();
  return *facility;
}

Facility::Facility()
    : filter_(build_filter(nullptr).filter),
      console_only_("", nullptr),
      current_(&console_only_),
      sink_(std::make_shared<FacilitySink>(*this)) {}

std::shared_ptr<spdlog::logger> Facility::get(std::string_view target) {
  MutexLock lock(mutex_);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sink_);
  logger->set_level(filter_.level_for(target));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone not using this facility.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

bool Facility::install(LogFilter filter, std::unique_ptr<LogLayer> layer) {
  MutexLock lock(mutex_);
  if (installed_) return false;
  filter_ = std::move(filter);
  installed_ = std::move(layer);
  current_.store(installed_.get(), std::memory_order_release);
  spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) ZORV_REQUIRES(mutex_) {
    auto& sinks = logger->sinks();
    if (sinks.size() != 1 || sinks.front() != sink_) sinks.assign(1, sink_);
    logger->set_level(filter_.level_for(logger->name()));
  });
  return true;
}

}  // namespace core::log::internal
