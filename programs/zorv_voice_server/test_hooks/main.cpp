// The server as the whole-binary tests run it when they need a test hook:
// the shipped program plus the variables below, which the shipped binary
// never reads.
//   ZORV_TEST_RPC_DELAY_MS     every /rpc call sleeps that long on the pool first
//   ZORV_TEST_SHORT_TIMEOUTS   when set, time-outs short enough for a test to see
//                              them pass: header and body 1.5 s, idle 3 s
//   ZORV_TEST_BATCH_PAUSE_FILE a batched save of two files or more, half-way
//                              through its renames, creates this file and
//                              stops the process (SIGSTOP), for a test to kill
//                              it there
//   ZORV_TEST_BODY_CAP_BYTES   request-body bytes the process holds at most
//   ZORV_TEST_UPLOAD_LIMIT_BYTES  the most a transcription provider is sent in
//                              one request (a recording is cut into pieces)
//   ZORV_TEST_FILE_FAULT, ZORV_TEST_FILE_TRACE
//                              the calls that change files of the data
//                              directory failed and traced (file_faults.hpp)

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "core/file_write.hpp"
#include "voice_rpc/service_state.hpp"
#include "zorv_voice_server/startup.hpp"
#include "zorv_voice_server/test_hooks/file_faults.hpp"

namespace {

const char* batch_pause_file = nullptr;

void pause_half_way(std::size_t renamed, std::size_t total) {
  if (total < 2 || renamed != total / 2) return;
  const int fd = ::open(batch_pause_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
  ::raise(SIGSTOP);
}

}  // namespace

int main() {
  batch_pause_file = std::getenv("ZORV_TEST_BATCH_PAUSE_FILE");
  if (batch_pause_file != nullptr) core::set_batch_rename_hook(&pause_half_way);
  zorv_voice_server::test_hooks::watch_file_calls();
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
  if (const char* limit = std::getenv("ZORV_TEST_UPLOAD_LIMIT_BYTES")) {
    voice_rpc::set_provider_upload_limit(std::strtoull(limit, nullptr, 10));
  }
  return zorv_voice_server::run(hooks);
}
