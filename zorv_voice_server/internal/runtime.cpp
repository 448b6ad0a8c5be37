/*
 * Runs one io_context on a set of worker threads; the work guard, placed before they start, keeps
 * run() from returning while there is nothing to do.
 */
#include "zorv_voice_server/internal/runtime.hpp"

#include <system_error>

namespace zorv_voice_server {

std::unique_ptr<Runtime> Runtime::start(unsigned threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->keep_running_.emplace(runtime->io_.get_executor());
  try {
    for (unsigned i = 0; i < threads; ++i) runtime->threads_.emplace_back([io = &runtime->io_] { io->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // the destructor joins the workers already started
  }
  return runtime;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  // With the vector empty, a repeated stop() has nothing to join.
  threads_.clear();
}

}  // namespace zorv_voice_server
