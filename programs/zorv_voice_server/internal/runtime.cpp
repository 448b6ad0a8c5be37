#include "zorv_voice_server/internal/runtime.hpp"

#include <exception>

#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server::internal {

std::unique_ptr<Runtime> Runtime::start(unsigned threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (unsigned i = 0; i < threads; ++i) {
      auto& io = runtime->ios_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      runtime->keep_running_.emplace_back(io->get_executor());
      // The first socket of an io_context creates its reactor, which opens
      // descriptors of its own (epoll, eventfd, timerfd) and throws when
      // none are left. It is made now, so that a worker's first connection,
      // or an accept retried while the process is out of descriptors,
      // cannot fail that way later.
      UnixSocket reactor_probe(*io);
    }
    for (auto& io : runtime->ios_) runtime->threads_.emplace_back([io = io.get()] { io->run(); });
  } catch (const std::exception&) {
    // An io_context, its reactor or a thread could not be made; the
    // destructor stops and joins the workers already started.
    return nullptr;
  }
  return runtime;
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next_io() {
  boost::asio::io_context& io = *ios_[next_];
  next_ = (next_ + 1) % ios_.size();
  return io;
}

void Runtime::stop() {
  keep_running_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void Runtime::close_connections() {
  stop();
  ios_.clear();
}

}  // namespace zorv_voice_server::internal
