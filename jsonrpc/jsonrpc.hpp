#pragma once
// The JSON-RPC 2.0 endpoint: request body text in, response text out.

#include <string>
#include <string_view>

#include "jsonrpc/service_state.hpp"

namespace jsonrpc {

// Turns the body of a POST to /rpc (valid UTF-8) into the response envelope
// text: compact JSON with member names sorted at every depth. Never fails:
// every outcome is an envelope. Blocks for as long as the called operation
// does (file I/O, an AI call), so run it off the threads that drive sockets.
std::string process(const ServiceState& state, std::string_view body);

}  // namespace jsonrpc
