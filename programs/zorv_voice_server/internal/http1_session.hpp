#pragma once
// One HTTP/1.1 (or 1.0) connection: requests are read and answered one
// after the other, with keep-alive.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

#include "zorv_voice_server/internal/deadline.hpp"
#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server::internal {

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  // `already_read` holds bytes taken from the socket while the protocol was
  // being chosen. The context must outlive the session.
  Http1Session(UnixSocket socket, boost::beast::flat_buffer already_read, const ServerContext& context);

  // Starts serving; the session keeps itself alive through its pending
  // operations and ends when the client closes, an error occurs or a
  // time-out passes: the header must be complete within the header
  // time-out of its first byte, a body must make progress within the body
  // time-out, a connection waiting for its next request is closed after the
  // idle time-out, and an answer must be taken within the idle time-out. No
  // time-out runs while a call is being processed; a client that closes the
  // connection meanwhile has its call dropped, or its answer discarded. A body is read only
  // once the process's cap on request bodies admits it whole. All member
  // functions below run on the thread of the socket's io_context.
  void start();

 private:
  void wait_for_request();
  void read_header();
  void on_header(boost::beast::error_code error);
  void read_body();
  void on_room();
  void watch_while_waiting();
  bool parse_buffered(boost::beast::error_code& error);
  void on_body_part(boost::beast::error_code error);
  void on_body(boost::beast::error_code error);
  void route(BodyStatus status, std::string body_error);
  void refuse(unsigned status);
  void watch_for_hang_up();
  void drop_call();
  void respond(Response response);
  void on_write(boost::beast::error_code error);
  void on_deadline();
  void close();

  UnixSocket socket_;
  boost::beast::flat_buffer buffer_;
  const ServerContext& context_;
  std::unique_ptr<PoolClient> client_;
  AnswerBytes answers_;  // the answer from when it is made until it is written
  Deadline deadline_;
  ConnectionBudget budget_;
  BodyBytes body_;                 // the body of the request being read or processed, and its place in line
  bool waiting_for_room_ = false;  // the body waits for admission
  bool watching_ = false;          // a wait on the socket for a hang-up is in flight
  CancelFlag call_cancelled_;      // of the call on the pool, until it is answered
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  unsigned version_ = 11;      // of the request being answered (11 for HTTP/1.1)
  std::string response_head_;  // status line and header of the one write in flight
  std::string response_body_;  // its body
  bool close_after_write_ = false;
  bool closed_ = false;
};

}  // namespace zorv_voice_server::internal
