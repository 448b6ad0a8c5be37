/*
 * Sends one call to the service over a local stream socket and hands back its HTTP status and
 * body. Connect, write and read run in turn in a single coroutine, and the first that fails ends
 * the call with a Service error naming the step. An HTTP error status is not a failure here: it
 * comes back in the answer for the caller to judge.
 */
#include "zorv_voice_web/internal/service_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zorv_voice_web::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

WebError service_error(const std::string& what, const boost::system::error_code& error) {
  if (error == beast::error::timeout) return {WebError::Kind::Service, what + ": no answer in time"};
  return {WebError::Kind::Service, what + ": " + error.message()};
}

}  // namespace

asio::awaitable<Result<ServiceAnswer>> call_service(std::filesystem::path socket, std::string body,
                                                    std::chrono::seconds timeout) {
  // Makes each operation return its error code as a value instead of throwing.
  const auto token = asio::as_tuple(asio::use_awaitable);
  beast::basic_stream<asio::local::stream_protocol> stream(co_await asio::this_coro::executor);
  // Set once, before connecting, so the three steps share one deadline; setting it again later
  // would give the remaining steps fresh time.
  stream.expires_after(timeout);
  if (auto [error] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(socket.string()), token);
      error) {
    co_return std::unexpected(service_error("cannot connect to " + socket.string(), error));
  }
  http::request<http::string_body> request{http::verb::post, "/rpc", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the line that fills it.
  request.prepare_payload();
  if (auto [error, n] = co_await http::async_write(stream, request, token); error) {
    co_return std::unexpected(service_error("cannot send the call", error));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kServiceAnswerLimit);
  if (auto [error, n] = co_await http::async_read(stream, buffer, parser, token); error) {
    co_return std::unexpected(service_error("cannot read the answer", error));
  }
  boost::system::error_code ignored;
  // The answer is already complete, so a failed shutdown changes nothing.
  stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
  auto response = parser.release();
  co_return ServiceAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace zorv_voice_web::internal
