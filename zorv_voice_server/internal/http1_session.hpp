#pragma once
// One HTTP/1.1 (or 1.0) connection: requests are read and answered one
// after the other, with keep-alive.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>

#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server {

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  // `already_read` holds bytes taken from the socket while the protocol was
  // being chosen. The router must outlive the session.
  Http1Session(UnixSocket socket, boost::beast::flat_buffer already_read, const Router& router);

  // Starts serving; the session keeps itself alive through its pending
  // operations and ends when the client closes or an error occurs. All
  // member functions below run on the thread of the socket's io_context.
  void start();

 private:
  void read_header();
  void on_header(boost::beast::error_code error);
  void read_body();
  void on_body(boost::beast::error_code error);
  void route(BodyStatus status, std::string body_error);
  void respond(Response response);
  void on_write(boost::beast::error_code error);
  void close();

  UnixSocket socket_;
  boost::beast::flat_buffer buffer_;
  const Router& router_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;  // the one write in flight
  bool close_after_write_ = false;
};

}  // namespace zorv_voice_server
