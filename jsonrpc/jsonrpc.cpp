/*
 * Joins the envelope to the dispatcher, either in two steps, prepare() and then finish() for the
 * call it gave, or in one with process().
 */
#include "jsonrpc/jsonrpc.hpp"

#include "jsonrpc/internal/envelope.hpp"

namespace jsonrpc {

// Voice methods fail until the slot is filled.
void init_handlers(const std::shared_ptr<ServiceState>& state) { state->handler_slot.fill(*state); }

std::variant<std::string, RpcRequest> prepare(std::string_view body) { return internal::read_envelope(body); }

std::string finish(const ServiceState& state, const RpcRequest& call) {
  return internal::answer(call, dispatch(state, call));
}

std::string process(const ServiceState& state, std::string_view body) {
  return internal::process_envelope(body, [&state](const RpcRequest& request) { return dispatch(state, request); });
}

}  // namespace jsonrpc
