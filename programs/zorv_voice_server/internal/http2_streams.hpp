#pragma once
// The streams of one HTTP/2 connection and their request bodies: what each
// body takes and holds, which are admitted (their windows opened), which
// wait for room, and which stalled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "zorv_voice_server/internal/blocking_pool.hpp"
#include "zorv_voice_server/internal/http2_wire.hpp"
#include "zorv_voice_server/internal/memory_budget.hpp"
#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/limits.hpp"

namespace zorv_voice_server::internal {

// One open stream: its request as it comes in, its call, and its answer as
// it goes out.
struct Http2Stream {
  using Clock = std::chrono::steady_clock;

  explicit Http2Stream(ConnectionBudget& budget) : body(budget) {}

  Request request;
  // What the body holds: what it took before its admission, then its
  // reservation (admitted: its window is open), or what it took when
  // received whole; and its place in the process's line while it waits.
  BodyBytes body;
  std::optional<std::size_t> announced;  // its content-length, if sent
  bool ended = false;                    // its body is complete (END_STREAM)
  bool receiving = false;                // some of its body came, not yet all of it
  bool given_up = false;                 // reset by the service; nothing more of it is taken
  std::size_t unconsumed = 0;            // received bytes not yet given back to the stream's window
  Clock::time_point last_data;           // when its body last sent bytes, or was admitted
  CancelFlag cancelled;                  // set while the stream's call waits or runs
  Response response;
  std::size_t handed = 0;   // bytes of response.body handed to nghttp2 (read_response)
  std::size_t framed = 0;   // bytes of response.body put into DATA frames (send_data)
  bool referenced = false;  // the output refers to response.body
};

// The bounds on bodies of one connection (see ServerLimits): a body larger
// than its first window is taken in only once admitted whole, under the
// connection's share and the process's cap; the bytes a body sends before
// it is admitted count against the connection and the process's bound on
// such bytes (beyond it the stream is refused); a body that stops while
// the client may send is given up. Touched by the connection's thread.
class Http2Streams {
 public:
  // Everything referred to must outlive the streams.
  Http2Streams(Http2Wire& wire, ConnectionBudget& budget, const ServerLimits& limits)
      : wire_(wire), budget_(budget), limits_(limits) {}

  Http2Stream* find(std::int32_t stream_id);
  void begin(std::int32_t stream_id);
  void header(std::int32_t stream_id, std::string_view name, std::string_view value);
  void data(std::int32_t stream_id, std::string_view data);
  // The stream's request is complete: its body holds what it took from now
  // on. Null when the stream is unknown or was given up.
  Http2Stream* end(std::int32_t stream_id);
  // The stream is gone: its call is dropped (or its answer discarded), its
  // bytes given back.
  void close(std::int32_t stream_id);
  // Every stream goes, its call dropped.
  void clear();

  // Admits the bodies that wait, oldest stream first, until one does not
  // fit; that one alone keeps a place in the process's line, and the
  // connection is woken when room may have come free for it.
  void admit_waiting();
  bool bodies_waiting() const { return bodies_waiting_; }
  // Streams whose body is partly received.
  std::size_t bodies_receiving() const { return bodies_receiving_; }
  // Gives up the bodies the client may go on sending (admitted, or within
  // their first window) that sent nothing for `timeout`; says when the
  // next of the others is due (time_point::max() when none is).
  Http2Stream::Clock::time_point give_up_stalled(Http2Stream::Clock::time_point now, std::chrono::milliseconds timeout);
  // A call of the connection waits or runs.
  bool calls_under_way() const;

 private:
  bool needs_admission(const Http2Stream& entry) const;
  bool admit(std::int32_t stream_id, Http2Stream& entry);
  void take_body_part(std::int32_t stream_id, Http2Stream& entry);
  void body_done(Http2Stream& entry);
  void give_up(std::int32_t stream_id, Http2Stream& entry, std::uint32_t error);
  void recheck_waiting();

  Http2Wire& wire_;
  ConnectionBudget& budget_;
  const ServerLimits& limits_;
  std::map<std::int32_t, Http2Stream> streams_;  // open streams by id
  std::size_t bodies_receiving_ = 0;
  bool bodies_waiting_ = false;  // a body waits for admission
};

}  // namespace zorv_voice_server::internal
