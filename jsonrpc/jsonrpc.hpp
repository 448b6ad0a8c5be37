#pragma once
// The JSON-RPC 2.0 endpoint: request body text in, response text out.

#include <string>
#include <string_view>
#include <variant>

#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/service_state.hpp"

namespace jsonrpc {

// Reads the envelope of a POST to /rpc (valid UTF-8) without touching a
// file or the network. Gives the response text at once when no method has
// to run (a parse error, an invalid request, rpc.discover, rpc.health), or
// else the call for finish().
std::variant<std::string, RpcRequest> prepare(std::string_view body);

// Runs a prepared call and gives the response text. Blocks for as long as
// the called operation does (file I/O, an AI call), so run it off the
// threads that drive sockets.
std::string finish(const ServiceState& state, const RpcRequest& call);

// prepare, then finish when a method has to run: the response envelope as
// compact JSON with member names sorted at every depth. Never fails: every
// outcome is an envelope. Blocks as finish() does.
std::string process(const ServiceState& state, std::string_view body);

}  // namespace jsonrpc
