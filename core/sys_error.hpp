#pragma once
// The system's description of an errno value, read once at the failing call.

#include <string>

namespace core {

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
