/*
 * Writes the message and a newline to standard error, then ends the process without running
 * destructors or atexit handlers.
 */
#include "zorv_voice_server/internal/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/file_write.hpp"

namespace zorv_voice_server {

[[noreturn]] void fatal(std::string_view message) {
  (void)core::write_all(STDERR_FILENO, std::string(message) + "\n");
  std::_Exit(kAbnormalExit);
}

}  // namespace zorv_voice_server
