#pragma once
// Abnormal termination for failures the service cannot run without.

#include <string_view>

namespace zorv_voice_server::internal {

// The exit status of an abnormal termination; an orderly stop is 0 and a
// start-up error 1.
inline constexpr int kAbnormalExit = 101;

// Writes the message and a line feed on standard error and ends the
// process at once with a non-zero status, running no destructors.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zorv_voice_server::internal
