#pragma once
// The envelope around a call, independent of the method table so that it
// can be exercised with plain strings.

#include <functional>
#include <string>
#include <string_view>

#include "jsonrpc/dispatcher.hpp"

namespace jsonrpc::internal {

using DispatchFn = std::function<RpcResponse(const RpcRequest&)>;

// Reads the envelope of `body`, answers rpc.discover and rpc.health itself
// and hands every other method to `dispatch`; returns the response text.
std::string process_envelope(std::string_view body, const DispatchFn& dispatch);

// Deepest nesting of arrays and objects accepted in a request body. A
// deeper body is answered as one that does not parse, which keeps the
// recursive JSON writer within a bounded stack.
inline constexpr int kMaxNesting = 128;

}  // namespace jsonrpc::internal
