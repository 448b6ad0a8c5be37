#pragma once
// The HTTP side of the companion: the listening sockets (its own, or the
// ones systemd passes), one coroutine per connection, the checks every
// request passes, and the routes (the page's files, the JSON-RPC calls
// passed on to the service, a recording's upload, the files the page
// reads).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <set>
#include <string>
#include <vector>

#include "zorv_voice_web/error.hpp"
#include "zorv_voice_web/internal/options.hpp"

namespace zorv_voice_web::internal {

struct Listeners {
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  std::vector<Endpoint> endpoints;  // as bound (the port the system chose for port 0)
};

// The sockets systemd passed (every one a listening TCP socket), else the
// options' addresses bound and listening. A default address that cannot be
// had (::1 without IPv6) is left out with a warning; one given with --listen
// fails the start.
Result<Listeners> open_listeners(boost::asio::io_context& io, const Options& options);

// Serves on the listeners until the context stops.
void serve(boost::asio::io_context& io, Listeners& listeners, const Options& options, std::string token);

// The voice methods the page calls through /rpc (in lower case, without
// the "voiceservice." prefix); every other method is refused but
// rpc.discover, which reads the interface document (the transform styles).
const std::set<std::string, std::less<>>& page_methods();

}  // namespace zorv_voice_web::internal
