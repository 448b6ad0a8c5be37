#pragma once
// Serving one accepted connection: its first bytes choose HTTP/2 (the
// cleartext connection preface) or HTTP/1.1.

#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server {

// Takes the socket over and serves it until the client closes or an error
// ends it; returns at once. Every handler of the connection runs on the
// thread of the socket's io_context; the router must outlive the connection.
void serve_connection(UnixSocket socket, const Router& router);

}  // namespace zorv_voice_server
