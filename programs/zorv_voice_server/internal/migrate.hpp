#pragma once
// zorv_voice_server --migrate-devices: the one-time, offline preparation of
// the data directory's store for several devices (voice_rpc::migrate_devices).

#include <optional>

namespace zorv_voice_server::internal {

// Nothing unless argv[1] is "--migrate-devices"; then runs the migration
// with the number of contributors argv[2] and the comma-separated device
// ids argv[3] on the data directory, claiming the socket path first so
// that a service serving this environment makes it refuse, and returns the
// exit status: 0 after printing what it wrote, 1 when it failed (the reason
// on standard error), 2 for malformed arguments.
std::optional<int> migrate_devices(int argc, const char* const* argv);

}  // namespace zorv_voice_server::internal
