#include "zorv_voice_server/internal/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log/journal.hpp"

namespace zorv_voice_server {

[[noreturn]] void fatal(std::string_view message) {
  std::string line = std::string(core::log::stderr_prefix(spdlog::level::critical)) + std::string(message) + "\n";
  for (std::size_t written = 0; written < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::_Exit(101);
}

}  // namespace zorv_voice_server
