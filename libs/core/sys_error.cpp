/*
 * Turns errno values into text and finds the user's home directory, from the environment first and
 * the password database second.
 */
#include "core/sys_error.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace core {

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_errno_text() { return errno_text(errno); }

SysError SysError::last() {
  // Saved first because building the text may itself change errno, and both fields must describe
  // the same error.
  const int saved = errno;
  return {errno_text(saved), saved};
}

std::string passwd_home_dir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return passwd_home_dir();
}

}  // namespace core
