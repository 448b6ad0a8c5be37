// The server as the whole-binary tests run it when they need a test hook:
// the shipped program plus the variables below, which the shipped binary
// never reads.
//   ZORV_TEST_RPC_DELAY_MS     every /rpc call sleeps that long on the pool first
//   ZORV_TEST_SHORT_TIMEOUTS   when set, time-outs short enough for a test to see
//                              them pass: header and body 1.5 s, idle 3 s
//   ZORV_TEST_BODY_CAP_BYTES   request-body bytes the process holds at most

#include <cstdlib>

#include "zorv_voice_server/startup.hpp"

int main() {
  zorv_voice_server::TestHooks hooks;
  if (const char* delay = std::getenv("ZORV_TEST_RPC_DELAY_MS")) {
    hooks.rpc_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  }
  if (std::getenv("ZORV_TEST_SHORT_TIMEOUTS") != nullptr) {
    hooks.limits.header_timeout = std::chrono::milliseconds(1500);
    hooks.limits.body_timeout = std::chrono::milliseconds(1500);
    hooks.limits.idle_timeout = std::chrono::milliseconds(3000);
  }
  if (const char* cap = std::getenv("ZORV_TEST_BODY_CAP_BYTES")) {
    hooks.limits.process_body_bytes = std::strtoull(cap, nullptr, 10);
  }
  return zorv_voice_server::run(hooks);
}
