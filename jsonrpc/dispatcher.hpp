#pragma once
// The method table: parameter binding, the call, and the result as text.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace jsonrpc {

struct ServiceState;

struct RpcRequest {
  std::string method;
  std::string id;          // the JSON text of the request's id, e.g. 7, "abc", null
  nlohmann::json params;   // the request's params, or an empty object
};

struct RpcResponse {
  std::string id;                    // copy of the request's id text
  std::string result;                // the result as text; empty on failure
  bool success = false;
  std::optional<std::string> error;  // the failure message
  // The result is JSON the service wrote itself (compact, member names
  // sorted, valid UTF-8): the envelope splices it in without reading it.
  bool result_is_json = false;
};

// Looks the method up, binds its parameters in table order, calls the
// operation and encodes its result. Voice methods run under the read lock
// of the state's handler slot.
RpcResponse dispatch(const ServiceState& state, const RpcRequest& request);

}  // namespace jsonrpc
