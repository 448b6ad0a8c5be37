/*
 * Turns calls into HTTP requests, sends them through exchange() and turns the replies into
 * Results. call() is call_all() with one element, so each RPC takes the same path: build the
 * bodies, exchange them together, unwrap the replies in order. get() shares just the exchange, as
 * it returns the body as it came.
 */
#include "zorvctl/internal/client.hpp"

#include "core/result.hpp"
#include "zorvctl/internal/http_exchange.hpp"

namespace zorvctl::internal {
namespace {

using nlohmann::json;

// The result of a response envelope, or the service's error.
Result<json> unwrap(const HttpReply& reply) {
  // With exceptions off, a body that is not JSON comes back as a discarded value, caught below.
  json envelope = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || envelope.is_discarded() || !envelope.is_object()) {
    return fail(Exit::Service, "unexpected answer from the service (HTTP " + std::to_string(reply.status) +
                                   "): " + reply.body.substr(0, 200));
  }
  if (auto error = envelope.find("error"); error != envelope.end()) {
    std::string message = error->value("message", std::string("error without a message"));
    Exit exit = message.starts_with("Not found: ") ? Exit::NotFound : Exit::Service;
    return fail(exit, std::move(message));
  }
  // An envelope with neither error nor result gives null here, not a failure.
  return std::move(envelope["result"]);
}

}  // namespace

std::string voice(std::string_view operation) { return "voiceservice." + std::string(operation); }

Result<json> Client::call(const RpcCall& call, const WaitOptions& wait) const {
  auto results = call_all({call}, wait);
  if (!results) return std::unexpected(std::move(results).error());
  return std::move(results->front());
}

Result<std::vector<json>> Client::call_all(const std::vector<RpcCall>& calls, const WaitOptions& wait) const {
  std::vector<HttpRequest> requests;
  for (const RpcCall& call : calls) {
    // One id serves all calls, as each has a connection of its own.
    json body = {{"jsonrpc", "2.0"}, {"method", call.method}, {"params", call.params}, {"id", 1}};
    // Text that is not UTF-8 was refused before; replace keeps dump() from throwing.
    requests.push_back({true, "/rpc", body.dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  auto replies = TRY(exchange(socket_, requests, wait));
  std::vector<json> results;
  // All calls have been answered by now: a failure drops the other results but undoes nothing.
  for (const HttpReply& reply : replies) results.push_back(TRY(unwrap(reply)));
  return results;
}

Result<std::string> Client::get(std::string_view target) const {
  auto replies = TRY(exchange(socket_, {{false, std::string(target), {}}}, {}));
  if (replies.front().status != 200) {
    return fail(Exit::Service,
                "GET " + std::string(target) + " answered HTTP " + std::to_string(replies.front().status));
  }
  return std::move(replies.front().body);
}

}  // namespace zorvctl::internal
