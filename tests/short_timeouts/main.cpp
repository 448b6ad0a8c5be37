// The service with time-outs short enough for tests to see them pass; built
// for the tests only, never installed.

#include <chrono>

#include "zorv_voice_server/service.hpp"

int main() {
  zorv_voice_server::ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(1500);
  limits.body_timeout = std::chrono::milliseconds(1500);
  limits.idle_timeout = std::chrono::milliseconds(3000);
  return zorv_voice_server::run(limits);
}
