#pragma once
// The service process: start-up, serving until SIGINT or SIGTERM, shutdown.

#include <chrono>

#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server {

// What only a test build of the server sets (see test_hooks/main.cpp); the
// shipped server runs with none.
struct TestHooks {
  // Every /rpc call, whatever its method, goes to the blocking pool and
  // first sleeps this long there, standing in for a slow provider.
  std::chrono::milliseconds rpc_delay{0};
  // The bounds kept against clients; a test build shortens the time-outs.
  ServerLimits limits;
};

// The whole life of the process; returns its exit status: 0 after an
// orderly stop, 1 after a start-up error (reported as "Error: …" on
// standard error). Failures the process cannot run without end it at once
// with a message and a non-zero status. Configuration comes from the
// environment only. Call once, from main.
int run(TestHooks hooks = {});

}  // namespace zorv_voice_server
