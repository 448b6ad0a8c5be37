#include "zorv_voice_server/internal/http1_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace zorv_voice_server::internal {
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// An idle connection keeps no more read buffer than this after a large request.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// The first read of a request: its first bytes, and often all of them.
constexpr std::size_t kFirstRead = 4096;

// A client that announced "Expect: 100-continue" waits for this before
// sending the body.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The status line and header of an answer, in the form and order Beast
// writes them, built into `head` (which keeps its capacity from one
// response to the next).
void write_head(std::string& head, unsigned version, const Response& response, bool keep_alive) {
  head.assign("HTTP/");
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(response.status);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(response.status));
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  field("Content-Type", response.content_type);
  field("Allow", response.allow);
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  field("Content-Length", std::to_string(response.body.size()));
  head += "\r\n";
}

// Header errors of a request whose body cannot be framed for certain
// (lengths that conflict or do not parse, a length beside chunked coding).
bool framing_error(beast::error_code error) {
  return error == http::error::bad_content_length || error == http::error::multiple_content_length ||
         error == http::error::bad_transfer_encoding;
}

// The status that refuses a request's Transfer-Encoding, or 0 when it has
// none or exactly "chunked" alone. Only chunked is known: any other coding
// is not implemented (501); chunked that is not the last coding, comes
// twice, or stands beside a Content-Length, and any coding in an HTTP/1.0
// request, leave the body's end unknown (400). Either way the connection
// closes after the answer, since its next bytes cannot be told apart.
unsigned transfer_coding_refusal(const http::request<http::string_body>& request) {
  auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  if (request.version() < 11) return 400;
  bool chunked_last = false, chunked_seen = false, unknown = false;
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (true) {
      std::size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      coding = coding.substr(0, coding.find(';'));  // parameters play no part
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        bool chunked = beast::iequals(coding, "chunked");
        if (chunked && chunked_seen) return 400;
        chunked_seen = chunked_seen || chunked;
        unknown = unknown || !chunked;
        chunked_last = chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (chunked_seen && !chunked_last) return 400;
  if (unknown) return 501;
  if (!chunked_seen || request.count(http::field::content_length) != 0) return 400;
  return 0;
}

bool expects_continue(const http::request<http::string_body>& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

// The connection broke or closed mid-body: nobody is left to answer.
bool connection_lost(beast::error_code error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
         error == boost::asio::error::broken_pipe || error == boost::asio::error::operation_aborted;
}

// The client closed the connection both ways (or it broke).
bool hung_up(int fd) {
  pollfd state{fd, POLLIN, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

Http1Session::Http1Session(UnixSocket socket, beast::flat_buffer already_read, const ServerContext& context)
    : socket_(std::move(socket)),
      buffer_(std::move(already_read)),
      context_(context),
      client_(context.pool.client()),
      answers_(context.memory, *client_),
      deadline_(socket_.get_executor()),
      budget_(context.memory, socket_.get_executor()),
      body_(budget_) {}

void Http1Session::start() {
  budget_.on_room(shared_from_this(), &Http1Session::on_room);
  wait_for_request();
}

// Between requests the connection is idle until the next request's first
// byte, from which its header time-out runs. The wait is a read of those
// first bytes: a bare wait for readability makes the reactor re-arm the
// socket with epoll_ctl on every request, a read does not.
void Http1Session::wait_for_request() {
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
  if (buffer_.size() != 0) return read_header();
  deadline_.set(Deadline::Clock::now() + context_.limits.idle_timeout, shared_from_this(), &Http1Session::on_deadline);
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code error, std::size_t length) {
                            if (error) return self->close();
                            self->buffer_.commit(length);
                            self->read_header();
                          });
}

void Http1Session::read_header() {
  deadline_.set(Deadline::Clock::now() + context_.limits.header_timeout, shared_from_this(),
                &Http1Session::on_deadline);
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
}

void Http1Session::on_header(beast::error_code error) {
  if (error == http::error::body_limit) return route(BodyStatus::TooLarge, {});
  if (framing_error(error)) return refuse(400);
  if (error) return close();
  if (unsigned status = transfer_coding_refusal(parser_->get()); status != 0) return refuse(status);
  if (parser_->is_done()) return route(BodyStatus::Complete, {});
  if (!expects_continue(parser_->get())) return read_body();
  boost::asio::async_write(socket_, boost::asio::buffer(kContinue, sizeof kContinue - 1),
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (error) return self->close();
                             self->read_body();
                           });
}

// A body is admitted whole before its first byte is read: the process
// holds its announced length (the largest body allowed when it is sent in
// chunks) within the cap on request bodies, or reading waits its turn,
// woken when room frees, while the header time-out runs on (a client that
// hangs up meanwhile leaves the line at once). An admitted body is read to
// its end, a part at a time, each part within the body time-out of the
// one before; so bodies never stall each other half-read, and the cap is
// never passed.
void Http1Session::read_body() {
  if (!body_.admitted()) {
    std::size_t announced = std::min<std::size_t>(parser_->content_length().value_or(kMaxBodyBytes), kMaxBodyBytes);
    if (!body_.admit(std::max<std::size_t>(announced, 1))) {
      waiting_for_room_ = true;
      return watch_while_waiting();
    }
    waiting_for_room_ = false;
    if (watching_) {  // its handler sees operation_aborted
      watching_ = false;
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
  }
  if (beast::error_code error; buffer_.size() != 0 && parse_buffered(error)) return on_body_part(error);
  deadline_.set(Deadline::Clock::now() + context_.limits.body_timeout, shared_from_this(), &Http1Session::on_deadline);
  http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_body_part(error);
  });
}

// Parses the body's bytes that came with the header at once, rather than
// through a read that would find them buffered and complete on a later
// turn of the loop. True when that ended the body (complete, or `error`);
// false when it needs more bytes, which a read then brings.
bool Http1Session::parse_buffered(beast::error_code& error) {
  while (buffer_.size() != 0 && !parser_->is_done()) {
    std::size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (error == http::error::need_more) {
      error = {};
      return false;
    }
    if (error) return true;
    if (used == 0) return false;
  }
  return parser_->is_done();
}

void Http1Session::on_room() {
  if (!closed_ && waiting_for_room_) read_body();
}

// A body waiting for room has its connection watched for a hang-up: any
// event on the socket (the client's further bytes, or its close) is
// looked at, and the watch goes on while the client is there. A close that
// came before the watch wakes nothing, so the socket is looked at first.
void Http1Session::watch_while_waiting() {
  if (watching_) return;
  if (hung_up(socket_.native_handle())) return close();  // its place in line goes with it
  watching_ = true;
  socket_.async_wait(UnixSocket::wait_read, [self = shared_from_this()](beast::error_code error) {
    if (error == boost::asio::error::operation_aborted) return;
    self->watching_ = false;
    if (error) return self->close();
    if (!self->closed_ && self->waiting_for_room_) self->watch_while_waiting();
  });
}

void Http1Session::on_body_part(beast::error_code error) {
  body_.grow_to(parser_->get().body().capacity());  // spare room included
  if (!error && !parser_->is_done()) return read_body();
  on_body(error);
}

void Http1Session::on_body(beast::error_code error) {
  if (!error) return route(BodyStatus::Complete, {});
  if (error == http::error::body_limit) return route(BodyStatus::TooLarge, {});
  if (connection_lost(error)) return close();
  route(BodyStatus::ReadFailed, error.message());
}

// A request whose body was not read to its end leaves the connection
// unframed: it is answered and then closed.
void Http1Session::route(BodyStatus status, std::string body_error) {
  deadline_.clear();  // a call is never cut off
  auto& message = parser_->get();
  if (body_.admitted()) body_.settle(message.body().capacity());  // a body that announced no length took less
  close_after_write_ = status != BodyStatus::Complete || !message.keep_alive();
  version_ = message.version();
  Request request{std::string(message.method_string()), std::string(message.target()),
                  status == BodyStatus::Complete ? std::move(message.body()) : std::string(), status,
                  std::move(body_error)};
  auto respond = [self = shared_from_this()](Response response) mutable {
    self->answers_.hold(response.sent_size());
    auto executor = self->socket_.get_executor();
    boost::asio::dispatch(executor, [self = std::move(self), response = std::move(response)]() mutable {
      self->respond(std::move(response));
    });
  };
  context_.router.handle(std::move(request), std::move(respond), *client_, &call_cancelled_);
  if (call_cancelled_) watch_for_hang_up();  // the call went to the pool; its answer comes later
}

// A request whose body cannot be framed is answered with `status` and
// an empty body, and the connection closed.
void Http1Session::refuse(unsigned status) {
  deadline_.clear();
  close_after_write_ = true;
  version_ = 11;
  Response response;
  response.status = status;
  respond(std::move(response));
}

// Nothing is read while a call is under way, but a client that closes its
// connection meanwhile has its call dropped, or its answer discarded. Only
// a connection closed both ways counts: a client that shut just its
// sending side still waits for the answer, and the bytes of a next request
// wait to be read after it; either ends the watch. The socket is looked at
// once at once, since a close that came before the watch wakes nothing.
void Http1Session::watch_for_hang_up() {
  if (hung_up(socket_.native_handle())) return drop_call();
  socket_.async_wait(UnixSocket::wait_read, [self = shared_from_this()](beast::error_code error) {
    if (error || self->closed_ || !self->call_cancelled_) return;
    if (hung_up(self->socket_.native_handle())) self->drop_call();
  });
}

void Http1Session::drop_call() {
  call_cancelled_->store(true);
  close();
}

void Http1Session::respond(Response response) {
  if (closed_) return answers_.release(response.sent_size());
  if (call_cancelled_) {  // the call went to the pool: its watch for a hang-up ends
    call_cancelled_.reset();
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
  body_.reset();
  deadline_.set(Deadline::Clock::now() + context_.limits.idle_timeout, shared_from_this(), &Http1Session::on_deadline);
  write_head(response_head_, version_, response, !close_after_write_);
  response_body_ = response.send_body ? std::move(response.body) : std::string();
  // Header and body leave in one gathered write.
  std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(response_head_),
                                                 boost::asio::buffer(response_body_)};
  boost::asio::async_write(
      socket_, parts, [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_write(error); });
}

void Http1Session::on_write(beast::error_code error) {
  answers_.release(response_body_.size());
  context_.memory.give_back(std::move(response_body_));
  if (error || close_after_write_) return close();
  wait_for_request();
}

void Http1Session::on_deadline() { close(); }

void Http1Session::close() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  client_->close();
  body_.reset();
  beast::error_code ignored;
  socket_.shutdown(UnixSocket::shutdown_send, ignored);
  socket_.close(ignored);
  context_.memory.return_memory_if_due();
}

}  // namespace zorv_voice_server::internal
