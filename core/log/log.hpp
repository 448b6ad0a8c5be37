#pragma once
// The program's logging facility: spdlog loggers named by target.
//
// Emit with spdlog's macros so that events below the compile-time ceiling
// (warning) vanish from the build:
//   SPDLOG_LOGGER_WARN(core::log::get("zorv_voice::transcriber"), "text {}", x);

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace core::log {

// The logger of a target ("zorv_voice_server", "zorv_voice::transcriber",
// a library's name). Created on first use with the process-wide sinks and
// the level the log filter gives that target. Thread-safe; never null.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace core::log
