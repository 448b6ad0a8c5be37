#pragma once
// The system's description of an errno value, read once at the failing call.

#include <string>

namespace core {

// A failed system call: the system's description ("No such file or
// directory (os error 2)") and the errno value, 0 for failures that are not
// system calls.
struct SysError {
  std::string detail;
  int errno_value = 0;

  // The error of the current errno, read once.
  static SysError last();

  // The detail: the system's description is the whole text.
  std::string message() const { return detail; }
};

// The C library's text for an errno value followed by " (os error N)",
// for instance "No such file or directory (os error 2)".
std::string errno_text(int error_number);

// errno_text(errno), for use right after a failing system call.
std::string last_errno_text();

// Home directory: HOME when set and not empty, otherwise the password
// database's entry for the current user; empty when neither exists.
std::string home_dir();

// The home directory from the password database only; empty when none.
std::string passwd_home_dir();

}  // namespace core
