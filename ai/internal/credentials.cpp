/*
 * Finds a key in an environment variable or, when that is unset, in a file of the same name in the
 * credentials directory. The one-argument key_value() reads the process environment and passes it
 * to the other, which tests can call with values of their own.
 */
#include "ai/internal/credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/unique_fd.hpp"

namespace ai::internal {
namespace {

// A key is short; a larger file is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending: a file of exactly 65536 bytes passes, one more byte gives nothing.
    if (n < 0 || content.size() + static_cast<std::size_t>(n) > kMaxKeyFile) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> key_value(std::string_view name, const char* variable_value, const char* credentials_dir) {
  if (variable_value != nullptr) return std::string(variable_value);
  // An empty name would make the path the directory itself.
  if (credentials_dir == nullptr || *credentials_dir == '\0' || name.empty()) return std::nullopt;
  auto content = read_small_file(std::filesystem::path(credentials_dir) / name);
  if (content && content->ends_with('\n')) content->pop_back();
  return content;
}

std::optional<std::string> key_value(std::string_view name) {
  const std::string variable(name);
  return key_value(name, std::getenv(variable.c_str()), std::getenv("CREDENTIALS_DIRECTORY"));
}

}  // namespace ai::internal
