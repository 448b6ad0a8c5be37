#pragma once
// The envelope around a call, independent of the method table so that it
// can be exercised with plain strings.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "jsonrpc/dispatcher.hpp"

namespace jsonrpc::internal {

using DispatchFn = std::function<RpcResponse(const RpcRequest&)>;

// What reading an envelope gives: the response text itself (a parse error,
// an invalid request, rpc.discover, rpc.health), or the call to dispatch.
using Envelope = std::variant<std::string, RpcRequest>;

// Reads the envelope of `body`; does no file or network work.
Envelope read_envelope(std::string_view body);

// The response text for a dispatched call.
std::string answer(const RpcRequest& call, const RpcResponse& response);

// read_envelope, then `dispatch` for a call that needs it; returns the
// response text.
std::string process_envelope(std::string_view body, const DispatchFn& dispatch);

// Deepest nesting of arrays and objects accepted in a request body. A
// deeper body is answered as one that does not parse, which keeps the
// recursive JSON writer within a bounded stack.
inline constexpr int kMaxNesting = 128;

}  // namespace jsonrpc::internal
