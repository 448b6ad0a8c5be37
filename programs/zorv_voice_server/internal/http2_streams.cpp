#include "zorv_voice_server/internal/http2_streams.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace zorv_voice_server::internal {

Http2Stream* Http2Streams::find(std::int32_t stream_id) {
  auto stream = streams_.find(stream_id);
  return stream == streams_.end() ? nullptr : &stream->second;
}

void Http2Streams::begin(std::int32_t stream_id) { streams_.try_emplace(stream_id, budget_); }

void Http2Streams::header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  Http2Stream* entry = find(stream_id);
  if (entry == nullptr) return;
  if (name == ":method") entry->request.method = value;
  if (name == ":path") entry->request.target = value;
  if (name == "content-length") {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) entry->announced = length;
  }
}

// The connection's window is given back at once: what a client may send
// unasked is bounded by its streams' windows. A stream's window is given
// back only for a body admitted whole, or one whose bytes are discarded.
// Every byte a body takes is counted from the first: before admission
// under the process's bound on such bytes (a stream that would pass it is
// refused), then in its reservation.
void Http2Streams::data(std::int32_t stream_id, std::string_view data) {
  wire_.consume_connection(data.size());
  Http2Stream* found = find(stream_id);
  if (found == nullptr) return;
  Http2Stream& entry = *found;
  Request& request = entry.request;
  bool too_large = request.body.size() + data.size() > kMaxBodyBytes || entry.announced.value_or(0) > kMaxBodyBytes;
  if (request.body_status == BodyStatus::Complete && too_large && !entry.given_up) {
    request.body_status = BodyStatus::TooLarge;
    std::string().swap(request.body);
    entry.body.reset();
    body_done(entry);
    recheck_waiting();
  }
  if (request.body_status != BodyStatus::Complete || entry.given_up) {
    wire_.consume_stream(stream_id, data.size() + std::exchange(entry.unconsumed, 0));
    return;
  }
  request.body.append(data);
  entry.unconsumed += data.size();
  entry.last_data = Http2Stream::Clock::now();
  if (!entry.receiving && !entry.ended) {
    entry.receiving = true;
    ++bodies_receiving_;
  }
  if (entry.body.admitted()) return take_body_part(stream_id, entry);
  if (!entry.body.take_unadmitted(request.body.capacity())) return give_up(stream_id, entry, NGHTTP2_REFUSED_STREAM);
  if (needs_admission(entry)) admit_waiting();  // this stream in its turn
}

Http2Stream* Http2Streams::end(std::int32_t stream_id) {
  Http2Stream* entry = find(stream_id);
  if (entry == nullptr || entry->given_up) return nullptr;
  entry->ended = true;
  body_done(*entry);
  // A reservation for a body that announced no length shrinks to what its
  // string takes, and a body received whole within its first window moves
  // from the bytes taken before admission into the process's count.
  entry->body.settle(entry->request.body.capacity());
  recheck_waiting();
  return entry;
}

void Http2Streams::close(std::int32_t stream_id) {
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return;
  Http2Stream& entry = stream->second;
  if (entry.cancelled) entry.cancelled->store(true);
  body_done(entry);
  streams_.erase(stream);  // its bytes go back: a body waiting for them is woken
  recheck_waiting();
}

void Http2Streams::clear() {
  for (auto& [stream_id, entry] : streams_) {
    if (entry.cancelled) entry.cancelled->store(true);
  }
  streams_.clear();
  bodies_receiving_ = 0;
  bodies_waiting_ = false;
}

// A body longer than its first window (or of unknown length) is taken in
// only once admitted; one that fits is taken in at once.
bool Http2Streams::needs_admission(const Http2Stream& entry) const {
  return entry.announced.value_or(kMaxBodyBytes) > limits_.stream_window;
}

// Reserves the body's whole announced length (the largest body allowed
// when it announces none), within the connection's share and the process's
// cap (BodyBytes::admit), and opens its window.
bool Http2Streams::admit(std::int32_t stream_id, Http2Stream& entry) {
  std::size_t whole = std::max({entry.announced.value_or(kMaxBodyBytes), entry.request.body.size(), std::size_t{1}});
  if (!entry.body.admit(whole)) return false;
  if (entry.announced) entry.request.body.reserve(whole);
  if (whole > limits_.stream_window) wire_.set_stream_window(stream_id, limits_.admitted_window);
  return true;
}

void Http2Streams::admit_waiting() {
  bool waiting = false;
  for (auto& [stream_id, entry] : streams_) {
    if (entry.body.admitted() || entry.ended || entry.given_up || entry.unconsumed == 0) continue;
    if (entry.request.body_status != BodyStatus::Complete || !needs_admission(entry)) continue;
    if (waiting) {
      entry.body.leave_line();
    } else if (admit(stream_id, entry)) {
      take_body_part(stream_id, entry);
    } else {
      waiting = true;
    }
  }
  bodies_waiting_ = waiting;
}

// A stream went or stopped waiting: whether a body still waits is looked
// at again, so that a connection never counts a wait that ended.
void Http2Streams::recheck_waiting() {
  if (bodies_waiting_) admit_waiting();
}

// Gives the bytes received back to the admitted body's window, and starts
// its body time-out again. A body that announced no length may take more
// room than it reserved (spare room of its string).
void Http2Streams::take_body_part(std::int32_t stream_id, Http2Stream& entry) {
  entry.body.grow_to(entry.request.body.capacity());
  wire_.consume_stream(stream_id, std::exchange(entry.unconsumed, 0));
  entry.last_data = Http2Stream::Clock::now();
}

// The stream's body is no longer being received (complete, discarded or
// given up).
void Http2Streams::body_done(Http2Stream& entry) {
  if (entry.receiving) {
    entry.receiving = false;
    --bodies_receiving_;
  }
}

// The service resets the stream: its bytes, reservation and place in line
// go at once, not only once the reset is sent (which waits on a client
// that may read nothing).
void Http2Streams::give_up(std::int32_t stream_id, Http2Stream& entry, std::uint32_t error) {
  entry.given_up = true;
  body_done(entry);
  entry.body.reset();
  std::string().swap(entry.request.body);
  wire_.reset_stream(stream_id, error);
  recheck_waiting();
}

// A body waiting for admission waits on the service, not the client: it
// has no time-out until admitted.
Http2Stream::Clock::time_point Http2Streams::give_up_stalled(Http2Stream::Clock::time_point now,
                                                             std::chrono::milliseconds timeout) {
  auto next = Http2Stream::Clock::time_point::max();
  for (auto& [stream_id, entry] : streams_) {
    if (!entry.receiving || (!entry.body.admitted() && needs_admission(entry))) continue;
    auto due = entry.last_data + timeout;
    if (due <= now) {
      give_up(stream_id, entry, NGHTTP2_CANCEL);
    } else {
      next = std::min(next, due);
    }
  }
  return next;
}

bool Http2Streams::calls_under_way() const {
  return std::ranges::any_of(streams_, [](const auto& entry) { return entry.second.cancelled != nullptr; });
}

}  // namespace zorv_voice_server::internal
