#pragma once
// One cleartext HTTP/2 connection (prior knowledge): frames are handled by
// an nghttp2 server session; several requests may be in flight at once.

#include <nghttp2/nghttp2.h>

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorv_voice_server/internal/deadline.hpp"
#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/socket.hpp"

namespace zorv_voice_server {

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

// Bounds of one connection (see ServerLimits): at most
// max_concurrent_streams streams; a request body larger than its first
// window is taken in only once admitted whole, under the connection's
// connection_body_bytes and the process's cap; the bytes a body sends
// before it is admitted count against the connection and the process's
// bound on such bytes (beyond it the stream is refused); a body that
// stops while the client may send (admitted, or within its first window)
// is reset after the body time-out, its bytes and reservation given back
// at once; a header block left open is closed with the connection after
// the header time-out; the connection's calls wait in its queue
// of the pool while its unsent answers pass connection_unsent_bytes; a
// client that resets streams faster than the reset rate loses the
// connection; a connection that receives nothing for the idle time-out
// while no request of it is under way (a call, or a body waiting for
// admission) is sent GOAWAY and closed; one whose answers
// wait and that takes none of them for the idle time-out (it opens no
// window, or reads nothing) is closed.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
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

  // Called by nghttp2 from inside nghttp2_session_mem_recv/mem_send, which
  // only this session calls. A non-zero result is a fatal connection error.
  int on_begin_request(std::int32_t stream_id);
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  int on_data(std::int32_t stream_id, std::string_view data);
  int on_request_end(std::int32_t stream_id);
  int on_stream_close(std::int32_t stream_id);
  // Says how much of the stream's response body goes into the next DATA
  // frame; send_data then adds that frame to the output, its body part
  // served from the answer's own string (no copy).
  ssize_t read_response(std::int32_t stream_id, std::size_t length, std::uint32_t* flags);
  int send_data(const nghttp2_frame& frame, const std::uint8_t* frame_header, std::size_t length);

 private:
  struct Stream {
    explicit Stream(ConnectionBudget& budget) : body(budget) {}
    Request request;
    // What the body holds: what it took before its admission, then its
    // reservation (admitted: its window is open), or what it took when
    // received whole; and its place in the process's line while it waits.
    BodyBytes body;
    std::optional<std::size_t> announced;  // its content-length, if sent
    bool ended = false;           // its body is complete (END_STREAM)
    bool receiving = false;       // some of its body came, not yet all of it
    bool given_up = false;        // reset by the service; nothing more of it is taken
    std::size_t unconsumed = 0;   // received bytes not yet given back to the stream's window
    Deadline::Clock::time_point last_data;  // when its body last sent bytes, or was admitted
    CancelFlag cancelled;         // set while the stream's call waits or runs
    Response response;
    std::size_t handed = 0;   // bytes of response.body handed to nghttp2 (read_response)
    std::size_t framed = 0;   // bytes of response.body put into DATA frames (send_data)
    bool referenced = false;  // the output refers to response.body
  };
  // A part of the next write: bytes of output_bytes_ (from `offset`), or a
  // part of an answer's body (`data`).
  struct Piece {
    const char* data;
    std::size_t offset;
    std::size_t length;
  };
  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  bool create_session();
  void read();
  void on_read(boost::system::error_code error, std::size_t length);
  bool receive(const std::uint8_t* data, std::size_t length);
  void respond(std::int32_t stream_id, Response response);
  bool admit(std::int32_t stream_id, Stream& entry);
  void take_body_part(std::int32_t stream_id, Stream& entry);
  bool needs_admission(const Stream& entry) const;
  void body_done(Stream& entry);
  void give_up(std::int32_t stream_id, Stream& entry, std::uint32_t error);
  void admit_waiting();
  void on_room();
  void watch_bodies();
  void on_body_deadline();
  void watch_header_block();
  void on_header_block_deadline();
  void flush();
  void write_output();
  void on_written(boost::system::error_code error);
  void on_idle_deadline();
  void answers_taken(std::size_t bytes);
  void give_back(std::string&& body);
  bool requests_under_way() const;
  void close();

  UnixSocket socket_;
  const ServerContext& context_;
  std::unique_ptr<PoolClient> client_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  ConnectionBudget budget_;                 // the bytes of the streams' bodies
  std::map<std::int32_t, Stream> streams_;  // open streams by id
  std::string pending_input_;               // bytes read before start()
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  // The one write in flight, or the next one being gathered: frames from
  // nghttp2 copied into output_bytes_, answer bodies referred to in place.
  // A body the output refers to outlives its stream in output_kept_ until
  // the write is done.
  std::string output_bytes_;
  std::vector<Piece> output_;
  std::size_t output_size_ = 0;
  std::vector<std::string> output_kept_;
  std::vector<boost::asio::const_buffer> gather_;
  Deadline idle_;                           // idle time-out, and the write time-out
  Deadline::Clock::time_point last_read_;
  bool bodies_waiting_ = false;   // a body waits for admission (woken by budget_)
  Deadline body_deadline_;        // the body time-out of the bodies being received
  bool bodies_watched_ = false;   // body_deadline_ is set
  std::size_t bodies_receiving_ = 0;  // streams whose body is partly received
  HeaderBlockWatch header_block_;  // whether the client stopped inside a header block
  Deadline header_block_deadline_;
  std::uint64_t header_block_watched_ = 0;  // the header block the deadline is for
  std::size_t unsent_ = 0;        // answer bytes not yet handed to nghttp2
  Deadline answers_deadline_;     // the client must take some of them by then
  bool goaway_sent_ = false;
  bool writing_ = false;
  bool receiving_ = false;  // inside nghttp2_session_mem_recv, where mem_send must not be called
  bool closed_ = false;
};

}  // namespace zorv_voice_server
