#pragma once
// The connection type of the service: a Unix stream socket bound to the
// io_context of one worker thread, so that all handlers of one connection
// run on that thread, one after the other.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace zorv_voice_server::internal {

using UnixSocket =
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::io_context::executor_type>;

}  // namespace zorv_voice_server::internal
