#include "zorv_voice_web/web.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "zorv_voice_web/internal/guard.hpp"
#include "zorv_voice_web/internal/options.hpp"
#include "zorv_voice_web/internal/server.hpp"
#include "zorv_voice_web/internal/token.hpp"

namespace zorv_voice_web {

namespace {

// Two threads: a call that waits on the service never holds up the
// others' sockets, and storing an upload (written and synced on the
// thread that read it) leaves one free.
constexpr int kThreads = 2;

std::string page_url(const internal::Endpoint& endpoint, const std::string& token) {
  return "http://" + endpoint.authority() + "/?token=" + token;
}

}  // namespace

int run(int argc, char** argv) {
  internal::Parsed parsed = internal::parse_options(argc, argv);
  if (parsed.answered) return *parsed.answered;
  const internal::Options& options = parsed.options;
  auto token = internal::load_or_make_token(options.token_file);
  if (!token) {
    std::fprintf(stderr, "zorv_voice_web: %s\n", token.error().message().c_str());
    return 1;
  }
  if (options.print_url) {
    std::printf("%s\n", page_url(options.listen.front(), *token).c_str());
    return 0;
  }
  boost::asio::io_context io(kThreads);
  auto listeners = internal::open_listeners(io, options);
  if (!listeners) {
    std::fprintf(stderr, "zorv_voice_web: %s\n", listeners.error().message().c_str());
    return 1;
  }
  std::string addresses;
  for (const internal::Endpoint& endpoint : listeners->endpoints) {
    addresses += (addresses.empty() ? "" : " ") + endpoint.authority();
  }
  for (const internal::Endpoint& endpoint : listeners->endpoints) {
    if (!internal::is_loopback(endpoint)) {
      std::fprintf(stderr,
                   "zorv_voice_web: %s is reachable from other machines; the token travels in plain HTTP there\n",
                   endpoint.authority().c_str());
    }
  }
  // The address with the token goes to a terminal only, never to a log.
  std::printf("zorv_voice_web: listening on %s\n", addresses.c_str());
  if (::isatty(STDOUT_FILENO) == 1) {
    std::printf("open %s\n", page_url(listeners->endpoints.front(), *token).c_str());
  }
  std::fflush(stdout);
  internal::serve(io, *listeners, options, std::move(*token));
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  std::vector<std::jthread> threads;
  for (int i = 1; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  return 0;
}

}  // namespace zorv_voice_web
