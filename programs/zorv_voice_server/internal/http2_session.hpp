#pragma once
// One cleartext HTTP/2 connection (prior knowledge): frames are handled by
// an nghttp2 server session (Http2Wire); several requests may be in flight
// at once (Http2Streams); answers leave through one writer (Http2Output).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zorv_voice_server/internal/deadline.hpp"
#include "zorv_voice_server/internal/http2_output.hpp"
#include "zorv_voice_server/internal/http2_streams.hpp"
#include "zorv_voice_server/internal/http2_wire.hpp"
#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server::internal {

// Bounds of one connection (see ServerLimits, and Http2Streams for its
// bodies): at most max_concurrent_streams streams; a header block left
// open is closed with the connection after the header time-out; the
// connection's calls wait in its queue of the pool while its unsent
// answers pass connection_unsent_bytes; a client that resets streams
// faster than the reset rate loses the connection; a connection that
// receives nothing for the idle time-out while no request of it is under
// way (a call, or a body waiting for admission) is sent GOAWAY and closed;
// one whose answers wait and that takes none of them for the idle
// time-out (it opens no window, or reads nothing) is closed. Every
// time-out runs on the session's one timer.
class Http2Session final : public std::enable_shared_from_this<Http2Session>, private Http2Events {
 public:
  // `already_read` holds bytes taken from the socket while the protocol was
  // being chosen (the connection preface at least). The context must
  // outlive the session.
  Http2Session(UnixSocket socket, std::string already_read, const ServerContext& context);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Starts serving; the session keeps itself alive through its pending
  // operations and ends when the client closes or an error occurs. Every
  // member function runs on the thread of the socket's io_context.
  void start();

 private:
  // The time-outs on the one timer.
  enum Due { kHeaderBlock, kBodies, kAnswers, kIdle, kDues };

  int on_begin_request(std::int32_t stream_id) override;
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value) override;
  int on_data(std::int32_t stream_id, std::string_view data) override;
  int on_request_end(std::int32_t stream_id) override;
  int on_stream_close(std::int32_t stream_id) override;
  ssize_t read_response(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) override;
  int send_data(std::int32_t stream_id, const std::uint8_t* frame_header, std::size_t length) override;

  void read();
  void on_read(boost::system::error_code error, std::size_t length);
  void respond(std::int32_t stream_id, Response response);
  void on_room();
  void watch_bodies();
  void on_body_deadline();
  void watch_header_block();
  void on_header_block_deadline();
  void set_due(Due which, Deadline::Clock::time_point at);
  void arm();
  void on_deadline();
  void flush();
  void on_written(boost::system::error_code error);
  void on_idle_deadline();
  void answers_taken(std::size_t bytes);
  bool requests_under_way() const;
  void close();

  UnixSocket socket_;
  const ServerContext& context_;
  std::unique_ptr<PoolClient> client_;
  AnswerBytes answers_;      // the streams' answers until they are handed to nghttp2
  ConnectionBudget budget_;  // the bytes of the streams' bodies
  Http2Wire wire_;
  Http2Streams streams_;
  Http2Output output_;
  std::string pending_input_;  // bytes read before start()
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  Deadline timer_;                                      // at the earliest of due_
  std::array<Deadline::Clock::time_point, kDues> due_;  // time_point::max() when not set
  std::uint64_t header_block_watched_ = 0;              // the header block the time-out runs for
  bool goaway_sent_ = false;
  bool closed_ = false;
};

}  // namespace zorv_voice_server::internal
