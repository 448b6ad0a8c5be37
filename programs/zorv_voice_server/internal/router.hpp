#pragma once
// The route table shared by the HTTP/1.1 and HTTP/2 sessions. It knows
// requests and responses only, nothing of the transport that carries them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "zorv_voice_server/internal/blocking_pool.hpp"
#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server::internal {

enum class BodyStatus {
  Complete,    // `body` holds the whole request body
  TooLarge,    // the body passed kMaxBodyBytes; `body` holds nothing useful
  ReadFailed,  // the body could not be read; `body_error` says why
};

struct Request {
  std::string method;  // as sent, case-sensitive ("GET", "POST", ...)
  std::string target;  // path with an optional query; the query plays no part in routing
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;
  std::string body_error;
};

struct Response {
  unsigned status = 200;
  // Constant texts (they are not owned): no header when empty.
  std::string_view content_type;
  std::string_view allow;
  std::string body;
  // False for HEAD: the transport announces body.size() as the content
  // length but sends no body.
  bool send_body = true;

  // The bytes of the body that are sent.
  std::size_t sent_size() const { return send_body ? body.size() : 0; }
};

// The part of an /rpc call that blocks; gives the response text. Runs on
// one of the pool's threads. `hung_up` (null when nothing tells) is set once
// nobody waits for the answer any more.
using RpcJob = std::move_only_function<std::string(const std::atomic<bool>* hung_up)>;

// A job and the lane of the pool it runs in (Slow for calls that may wait
// minutes on a provider).
struct RpcWork {
  RpcJob job;
  Lane lane = Lane::Quick;
};

// Takes a valid UTF-8 /rpc body on the connection's own thread and must not
// block there: gives the response text when it is known at once, or else
// the work that finds it. Called on several threads at once.
using RpcHandler = std::function<std::variant<std::string, RpcWork>(std::string body)>;

// Called at most once with the response: on the caller's thread before
// handle() returns, or later on a pool thread (for an /rpc job). Not called
// when the job is dropped (cancelled or its client closed before it ran).
using Responder = std::move_only_function<void(Response)>;

class Router {
 public:
  // `interface_document` is the body of /openrpc.json.
  Router(RpcHandler rpc, std::string interface_document)
      : rpc_(std::move(rpc)), interface_document_(std::move(interface_document)) {}

  // Thread-safe. A job goes to `client`'s queue of the pool; when
  // `cancelled` is given, a flag is made for the job only then (requests
  // answered at once cost no flag) and stored there: the job is dropped
  // unrun when it is set before the job starts.
  void handle(Request request, Responder done, PoolClient& client, CancelFlag* cancelled) const;

 private:
  RpcHandler rpc_;
  const std::string interface_document_;
};

}  // namespace zorv_voice_server::internal
