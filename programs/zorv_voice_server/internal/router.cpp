/*
 * Turns one request into one response, checking the path first, then the method, then (for /rpc)
 * the body, so an unknown path is a 404 whatever its method or body. The GET documents and all
 * refusals are answered on the caller's thread. An /rpc body goes to the handler, whose text is
 * answered at once or whose job is posted to the client's queue, where the responder goes along
 * with it. Nothing in the router changes while it handles a request.
 */
#include "zorv_voice_server/internal/router.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "core/utf8.hpp"
#include "core/version.hpp"
#include "voice_rpc/service_state.hpp"

namespace zorv_voice_server::internal {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHealthBody = R"({"service":"zorv_voice","status":"ok","version":")" ZORV_VERSION R"("})";
constexpr std::string_view kGetMethods = "GET, HEAD";

enum class Route { Health, Descriptor, Interface, Rpc };

std::optional<Route> find_route(std::string_view path) {
  if (path == "/health") return Route::Health;
  if (path == "/.well-known/zorvservice.json") return Route::Descriptor;
  if (path == "/openrpc.json") return Route::Interface;
  if (path == "/rpc") return Route::Rpc;
  return std::nullopt;
}

// The path of a request target: origin form ("/rpc?x=1") or absolute form
// ("http://localhost/rpc?x=1", scheme and authority dropped; an empty path
// is "/"). The query plays no part in routing.
std::string_view target_path(std::string_view target) {
  // The query goes first, so that a "://" inside it cannot be taken for the end of a scheme;
  // without a '?' the whole target stays.
  target = target.substr(0, target.find('?'));
  const std::size_t scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos || scheme_end == 0) return target;
  const bool is_scheme = std::ranges::all_of(target.substr(0, scheme_end), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which a byte above 127 may be as
    // a plain char.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  if (!is_scheme || std::isalpha(static_cast<unsigned char>(target.front())) == 0) return target;
  const std::size_t path = target.find('/', scheme_end + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

Response json_response(std::string body) { return {200, kJson, {}, std::move(body)}; }

Response text_response(unsigned status, std::string body) { return {status, kPlainText, {}, std::move(body)}; }

Response method_not_allowed(std::string_view allow) { return {405, {}, allow, {}}; }

// The documents of the GET routes; HEAD answers as GET without the body.
Response document_response(Route route, std::string_view method, std::string_view interface_document) {
  if (method != "GET" && method != "HEAD") return method_not_allowed(kGetMethods);
  std::string_view body = route == Route::Health       ? kHealthBody
                          : route == Route::Descriptor ? voice_rpc::service_descriptor()
                                                       : interface_document;
  Response response = json_response(std::string(body));
  // The body stays in the response for HEAD too, since its size is still needed for the content
  // length.
  response.send_body = method == "GET";
  return response;
}

// The 413/400 answer for a body that cannot go to the JSON-RPC layer.
std::optional<Response> body_rejection(const Request& request) {
  // The status is looked at before the text, because the body is worth checking as UTF-8 only when
  // it is complete.
  switch (request.body_status) {
    case BodyStatus::TooLarge: return text_response(413, "Failed to buffer the request body: length limit exceeded");
    case BodyStatus::ReadFailed: return text_response(400, "Failed to buffer the request body: " + request.body_error);
    case BodyStatus::Complete: break;
  }
  if (auto error = core::utf8_error(request.body)) {
    return text_response(400, "Request body didn't contain valid UTF-8: " + *error);
  }
  return std::nullopt;
}

}  // namespace

void Router::handle(Request request, Responder done, PoolClient& client, CancelFlag* cancelled) const {
  auto route = find_route(target_path(request.target));
  if (!route) return done(Response{404, {}, {}, {}});
  if (*route != Route::Rpc) return done(document_response(*route, request.method, interface_document_));
  if (request.method != "POST") return done(method_not_allowed("POST"));
  if (auto rejection = body_rejection(request)) return done(std::move(*rejection));
  auto started = rpc_(std::move(request.body));
  if (auto* text = std::get_if<std::string>(&started)) return done(json_response(std::move(*text)));
  RpcWork work = std::get<RpcWork>(std::move(started));
  // Stays null when the caller passed no place for a flag; the job then gets a null pointer.
  CancelFlag flag;
  // Stored before the post, since the job may start on a pool thread before post() returns. The
  // job's copy of the flag keeps the atomic alive while it runs, even if the caller lets go of its
  // own.
  if (cancelled != nullptr) flag = *cancelled = std::make_shared<std::atomic<bool>>(false);
  client.post(
      work.lane,
      [job = std::move(work.job), done = std::move(done), flag]() mutable { done(json_response(job(flag.get()))); },
      flag);
}

}  // namespace zorv_voice_server::internal
