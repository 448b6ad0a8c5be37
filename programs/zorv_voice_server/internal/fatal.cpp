/*
 * Builds the complete line first, writes it straight to the descriptor, then leaves through _Exit,
 * which also skips atexit handlers.
 */
#include "zorv_voice_server/internal/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/file_write.hpp"
#include "core/log/journal.hpp"

namespace zorv_voice_server::internal {

[[noreturn]] void fatal(std::string_view message) {
  std::string line = std::string(core::log::stderr_prefix(spdlog::level::critical)) + std::string(message) + "\n";
  (void)core::write_all(STDERR_FILENO, line);
  std::_Exit(kAbnormalExit);
}

}  // namespace zorv_voice_server::internal
