#pragma once
// The connection type of the service: a Unix stream socket whose handlers
// run on a strand of its own, so that one connection never runs two
// handlers at once while the workers serve many connections.

#include <boost/asio/local/stream_protocol.hpp>

namespace zorv_voice_server {

using UnixSocket = boost::asio::local::stream_protocol::socket;

}  // namespace zorv_voice_server
