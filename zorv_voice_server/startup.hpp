#pragma once
// The service process: start-up, serving until SIGINT or SIGTERM, shutdown.

namespace zorv_voice_server {

// The whole life of the process; returns its exit status: 0 after an
// orderly stop, 1 after a start-up error (reported as "Error: …" on
// standard error). Failures the process cannot run without end it at once
// with a message and a non-zero status. Configuration comes from the
// environment only. Call once, from main.
int run();

}  // namespace zorv_voice_server
