#pragma once
// The worker threads that drive every connection: one io_context per
// thread, so that a connection's handlers never leave its thread and no
// work is handed between workers.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zorv_voice_server::internal {

class Runtime {
 public:
  // Starts `threads` workers, each running an io_context of its own;
  // nothing when a thread cannot be started.
  static std::unique_ptr<Runtime> start(unsigned threads);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context for the next connection, taking the workers in turn.
  // Call from one thread only (the serving loop).
  boost::asio::io_context& next_io();

  // Stops every io_context and joins the workers. Handlers still queued are
  // not run; they are destroyed by close_connections() or with the Runtime.
  // Call from outside the workers; idempotent.
  void stop();

  // After stop(): destroys the io_contexts with the handlers still queued
  // and the connections they hold. next_io() must not be called after.
  void close_connections();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  Runtime() = default;

  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<WorkGuard> keep_running_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;  // touched by the serving loop only
};

}  // namespace zorv_voice_server::internal
