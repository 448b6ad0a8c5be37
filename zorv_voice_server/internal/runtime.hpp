#pragma once
// The worker threads that drive every connection.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zorv_voice_server {

class Runtime {
 public:
  // Starts `threads` workers running one io_context; nothing when a thread
  // cannot be started.
  static std::unique_ptr<Runtime> start(unsigned threads);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Stops the io_context and joins the workers. Handlers still queued are
  // not run; they are destroyed with the Runtime. Call from outside the
  // workers; idempotent.
  void stop();

 private:
  Runtime() = default;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace zorv_voice_server
