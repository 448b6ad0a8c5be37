#include "jsonrpc/jsonrpc.hpp"

#include "jsonrpc/dispatcher.hpp"
#include "jsonrpc/internal/envelope.hpp"

namespace jsonrpc {

void init_handlers(const std::shared_ptr<ServiceState>& state) { state->handler_slot.fill(*state); }

std::string process(const ServiceState& state, std::string_view body) {
  return internal::process_envelope(body, [&state](const RpcRequest& request) { return dispatch(state, request); });
}

}  // namespace jsonrpc
