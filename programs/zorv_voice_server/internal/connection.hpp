#pragma once
// Serving one accepted connection: its first bytes choose HTTP/2 (the
// cleartext connection preface) or HTTP/1.1.

#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server::internal {

// Takes the socket over and serves it until the client closes, an error
// ends it or it stays idle too long (a connection that sends nothing is
// closed after the idle time-out, one that stops within the HTTP/2
// preface after the header time-out); returns at once. Every handler of
// the connection runs on the thread of the socket's io_context; the context
// must outlive the connection.
void serve_connection(UnixSocket socket, const ServerContext& context);

}  // namespace zorv_voice_server::internal
