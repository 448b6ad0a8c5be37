// The server as the whole-binary tests run it when they need a test hook:
// the shipped program plus the variables below, which the shipped binary
// never reads.
//   ZORV_TEST_RPC_DELAY_MS  every /rpc call sleeps that long on the pool first

#include <cstdlib>

#include "zorv_voice_server/service.hpp"

int main() {
  zorv_voice_server::TestHooks hooks;
  if (const char* delay = std::getenv("ZORV_TEST_RPC_DELAY_MS")) {
    hooks.rpc_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  }
  return zorv_voice_server::run(hooks);
}
