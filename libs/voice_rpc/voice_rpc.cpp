#include "voice_rpc/voice_rpc.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "voice_rpc/internal/method_table.hpp"
#include "voice_rpc/internal/params.hpp"

namespace voice_rpc {
namespace {

using internal::Method;
using internal::method_table;
using jsonrpc::Outcome;

constexpr std::string_view kHealthResult = R"({"status":"ok"})";

// The row of the method, by its table name or by the name the interface
// document advertises for it (exactly as it spells it, which names the row
// of its lower-case form); null for an unknown method.
const Method* find_method(const ServiceState& state, const std::string& name) {
  const auto& table = method_table();
  auto method = std::ranges::find(table, name, &Method::name);
  if (auto advertised = state.advertised_methods.find(name);
      method == table.end() && advertised != state.advertised_methods.end()) {
    method = std::ranges::find(table, advertised->second, &Method::name);
  }
  return method == table.end() ? nullptr : &*method;
}

}  // namespace

std::variant<std::string, jsonrpc::Call> read(const ServiceState& state, std::string_view body) {
  const jsonrpc::FixedAnswer fixed[] = {{"rpc.discover", state.discover_result}, {"rpc.health", kHealthResult}};
  return jsonrpc::read(body, fixed);
}

bool is_slow(const ServiceState& state, const jsonrpc::Call& call) {
  const Method* method = find_method(state, call.method);
  if (method == nullptr || !method->slow) return false;
  if (method->run_watched == nullptr) return true;
  if (!call.params.is_object()) return false;
  const auto wait = call.params.find("wait");
  return wait != call.params.end() && *wait == true;
}

Outcome dispatch(const ServiceState& state, const jsonrpc::Call& call, const std::atomic<bool>* hung_up) {
  const Method* method = find_method(state, call.method);
  if (method == nullptr) {
    // Built once: the text is fixed by the table.
    static const std::string available = internal::available_text();
    return std::unexpected("Unknown method: " + call.method + ". Available: " + available);
  }
  auto args = internal::bind_params(call.params, method->params);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!method->voice) return method->run(state, *args);

  const HandlerSlot::ReadGuard slot(state.handler_slot);
  if (slot.state == nullptr) return std::unexpected("Handler not initialized. Call init_handlers() first.");
  // The voice methods' results are JSON written by encode() or the service;
  // the object methods give plain texts that the envelope still has to read.
  Outcome outcome = method->run_watched != nullptr ? method->run_watched(*slot.state, *args, hung_up)
                                                   : method->run(*slot.state, *args);
  if (outcome) outcome->json = true;
  return outcome;
}

}  // namespace voice_rpc
