#pragma once
// The nghttp2 glue of an HTTP/2 connection: a server session with the
// service's settings, whose callbacks hand the frames' events to the
// connection (Http2Events), and a watch on header blocks left open.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server::internal {

// Follows the frame boundaries of what an HTTP/2 client sends, from its
// connection preface on, to tell whether it stopped inside a header block
// (HEADERS or PUSH_PROMISE, then CONTINUATION frames until one carries
// END_HEADERS), during which no other frame of the connection may come.
class HeaderBlockWatch {
 public:
  void feed(const std::uint8_t* data, std::size_t length);
  bool open() const { return open_; }
  // Counts the header blocks begun without END_HEADERS.
  std::uint64_t begun() const { return begun_; }

 private:
  static constexpr std::size_t kFrameHeader = 9;
  std::size_t skip_ = 24;  // bytes still to pass: the preface, then each frame's payload
  std::uint8_t header_[kFrameHeader] = {};
  std::size_t have_ = 0;  // bytes of the next frame header so far
  bool open_ = false;
  std::uint64_t begun_ = 0;
};

// What the session reports, called from inside Http2Wire::receive and
// Http2Wire::send only. A non-zero result is a fatal connection error.
class Http2Events {
 public:
  virtual int on_begin_request(std::int32_t stream_id) = 0;
  virtual int on_header(std::int32_t stream_id, std::string_view name, std::string_view value) = 0;
  virtual int on_data(std::int32_t stream_id, std::string_view data) = 0;
  virtual int on_request_end(std::int32_t stream_id) = 0;
  virtual int on_stream_close(std::int32_t stream_id) = 0;
  // Says how much of the stream's response body goes into the next DATA
  // frame (at most `length`); send_data then adds that frame to the
  // output, its body part served from the answer's own string (no copy).
  virtual ssize_t read_response(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) = 0;
  virtual int send_data(std::int32_t stream_id, const std::uint8_t* frame_header, std::size_t length) = 0;

 protected:
  ~Http2Events() = default;
};

// One nghttp2 server session; touched by the connection's thread only.
class Http2Wire {
 public:
  // `events` must outlive the wire.
  explicit Http2Wire(Http2Events& events) : events_(events) {}

  // Creates the session and queues the server's SETTINGS and connection
  // window; false when nghttp2 cannot.
  bool open(const ServerLimits& limits);
  // Hands bytes received to nghttp2; false on a fatal connection error.
  bool receive(const std::uint8_t* data, std::size_t length);
  // Inside receive(), where send() must not be called.
  bool receiving() const { return receiving_; }
  // The next bytes to send, in `data`: their length, 0 when there are
  // none, negative on a fatal error. DATA frames go to send_data instead.
  ssize_t send(const std::uint8_t** data);
  // Neither side has anything more to say: the connection may close.
  bool finished() const;
  const HeaderBlockWatch& header_block() const { return header_block_; }

  // Gives received bytes back to the connection's or a stream's window.
  void consume_connection(std::size_t bytes);
  void consume_stream(std::int32_t stream_id, std::size_t bytes);
  void set_stream_window(std::int32_t stream_id, std::uint32_t size);
  void reset_stream(std::int32_t stream_id, std::uint32_t error);
  // Queues the answer's HEADERS (its body's length as `length`) and, when
  // `body` holds bytes, its DATA frames, served by read_response.
  void submit_response(std::int32_t stream_id, const Response& answer, std::string_view length, bool body);
  // GOAWAY with NO_ERROR.
  void terminate();

 private:
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  Http2Events& events_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  HeaderBlockWatch header_block_;
  bool receiving_ = false;
};

}  // namespace zorv_voice_server::internal
