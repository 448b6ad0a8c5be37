#include "zorv_voice_server/internal/http2_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <array>
#include <utility>
#include <vector>


namespace zorv_voice_server {
namespace {

constexpr std::size_t kReadBufferSize = 16 * 1024;  // one frame of the default maximum size
// Output gathered for one write; frames copied from nghttp2 count, and so
// do the answer bytes referred to in place.
constexpr std::size_t kWriteBatch = 256 * 1024;
// A DATA frame's body part shorter than this is copied with the frames
// around it rather than referred to in place (such a body may sit inside
// its string object, which moves).
constexpr std::size_t kCopyBelow = 1024;
// Room for copied output a connection keeps between writes.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

Http2Session& session_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return session_of(user_data).on_begin_request(frame->hd.stream_id);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return session_of(user_data).on_header(frame->hd.stream_id, view(name, name_length), view(value, value_length));
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
  return session_of(user_data).on_data(stream_id, view(data, length));
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
  if (!request_frame || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  return session_of(user_data).on_request_end(frame->hd.stream_id);
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return session_of(user_data).on_stream_close(stream_id);
}

ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  return session_of(user_data).read_response(stream_id, length, flags);
}

int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_header, std::size_t length,
              nghttp2_data_source*, void* user_data) {
  return session_of(user_data).send_data(*frame, frame_header, length);
}

// The callback table, built once and shared by every session.
const nghttp2_session_callbacks* callbacks() {
  static const auto table = [] {
    nghttp2_session_callbacks* created = nullptr;
    nghttp2_session_callbacks_new(&created);
    nghttp2_session_callbacks_set_on_begin_headers_callback(created, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(created, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(created, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(created, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(created, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(created, send_data);
    return std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>(
        created, nghttp2_session_callbacks_del);
  }();
  return table.get();
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// The bytes of an answer still to be sent (none for HEAD).
std::size_t unsent_size(const Response& response) { return response.send_body ? response.body.size() : 0; }

}  // namespace

void HeaderBlockWatch::feed(const std::uint8_t* data, std::size_t length) {
  while (length != 0) {
    if (skip_ != 0) {
      std::size_t passed = std::min(skip_, length);
      skip_ -= passed;
      data += passed;
      length -= passed;
      continue;
    }
    std::size_t taken = std::min(kFrameHeader - have_, length);
    std::copy_n(data, taken, header_ + have_);
    have_ += taken;
    data += taken;
    length -= taken;
    if (have_ < kFrameHeader) return;
    have_ = 0;
    skip_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
    std::uint8_t type = header_[3];
    bool block = type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION;
    bool was_open = std::exchange(open_, block && (header_[4] & NGHTTP2_FLAG_END_HEADERS) == 0);
    if (open_ && !was_open) ++begun_;
  }
}

Http2Session::Http2Session(UnixSocket socket, std::string already_read, const ServerContext& context)
    : socket_(std::move(socket)),
      context_(context),
      client_(context.pool.client(context.limits.connection_unsent_bytes)),
      budget_(context.memory, socket_.get_executor(), context.limits.connection_body_bytes),
      pending_input_(std::move(already_read)),
      idle_(socket_.get_executor()),
      body_deadline_(socket_.get_executor()),
      header_block_deadline_(socket_.get_executor()),
      answers_deadline_(socket_.get_executor()) {}

Http2Session::~Http2Session() = default;

bool Http2Session::create_session() {
  const ServerLimits& limits = context_.limits;
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.resets_per_second);
  nghttp2_session* created = nullptr;
  int status = nghttp2_session_server_new2(&created, callbacks(), this, option);
  nghttp2_option_del(option);
  if (status != 0) return false;
  session_.reset(created);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window}};
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits.connection_window));
  return true;
}

void Http2Session::start() {
  if (!create_session()) return close();
  budget_.on_room(shared_from_this(), &Http2Session::on_room);
  last_read_ = Deadline::Clock::now();
  idle_.set(last_read_ + context_.limits.idle_timeout, shared_from_this(), &Http2Session::on_idle_deadline);
  std::string input = std::exchange(pending_input_, {});
  if (!receive(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())) return close();
  watch_header_block();
  flush();
  read();
}

// A header block left open holds up the whole connection: it must be
// complete within the header time-out of the frame that began it, or the
// connection is closed. A body partly received is watched from then on
// (watch_bodies), so that a small body that comes whole arms no timer.
void Http2Session::watch_header_block() {
  if (bodies_receiving_ != 0) watch_bodies();
  if (!header_block_.open() || header_block_watched_ == header_block_.begun()) return;
  header_block_watched_ = header_block_.begun();
  header_block_deadline_.set(Deadline::Clock::now() + context_.limits.header_timeout, shared_from_this(),
                             &Http2Session::on_header_block_deadline);
}

void Http2Session::on_header_block_deadline() {
  if (closed_ || !header_block_.open()) return;
  if (header_block_watched_ == header_block_.begun()) return close();
  header_block_watched_ = 0;  // a later block is open: its own time-out runs from now
  watch_header_block();
}

void Http2Session::read() {
  if (closed_) return;
  if (!read_buffer_) read_buffer_ = std::make_unique<std::uint8_t[]>(kReadBufferSize);
  socket_.async_read_some(boost::asio::buffer(read_buffer_.get(), kReadBufferSize),
                          [self = shared_from_this()](boost::system::error_code error, std::size_t length) {
                            self->on_read(error, length);
                          });
}

void Http2Session::on_read(boost::system::error_code error, std::size_t length) {
  if (error || !receive(read_buffer_.get(), length)) return close();
  watch_header_block();
  last_read_ = Deadline::Clock::now();
  idle_.set(last_read_ + context_.limits.idle_timeout, shared_from_this(), &Http2Session::on_idle_deadline);
  flush();
  read();
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t length) {
  header_block_.feed(data, length);
  receiving_ = true;
  bool accepted = nghttp2_session_mem_recv(session_.get(), data, length) >= 0;
  receiving_ = false;
  return accepted;
}

int Http2Session::on_begin_request(std::int32_t stream_id) {
  streams_.try_emplace(stream_id, budget_);
  return 0;
}

int Http2Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return 0;
  if (name == ":method") stream->second.request.method = value;
  if (name == ":path") stream->second.request.target = value;
  if (name == "content-length") {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) stream->second.announced = length;
  }
  return 0;
}

// The connection's window is given back at once: what a client may send
// unasked is bounded by its streams' windows. A stream's window is given
// back only for a body admitted whole, or one whose bytes are discarded.
// Every byte a body takes is counted from the first: before admission
// under the process's bound on such bytes (a stream that would pass it is
// refused), then in its reservation.
int Http2Session::on_data(std::int32_t stream_id, std::string_view data) {
  nghttp2_session_consume_connection(session_.get(), data.size());
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return 0;
  Stream& entry = stream->second;
  Request& request = entry.request;
  bool too_large = request.body.size() + data.size() > kMaxBodyBytes || entry.announced.value_or(0) > kMaxBodyBytes;
  if (request.body_status == BodyStatus::Complete && too_large && !entry.given_up) {
    request.body_status = BodyStatus::TooLarge;
    std::string().swap(request.body);
    entry.body.reset();
    body_done(entry);
  }
  if (request.body_status != BodyStatus::Complete || entry.given_up) {
    nghttp2_session_consume_stream(session_.get(), stream_id, data.size() + std::exchange(entry.unconsumed, 0));
    return 0;
  }
  request.body.append(data);
  entry.unconsumed += data.size();
  entry.last_data = Deadline::Clock::now();
  if (!entry.receiving && !entry.ended) {
    entry.receiving = true;
    ++bodies_receiving_;
  }
  if (entry.body.admitted()) {
    take_body_part(stream_id, entry);
    return 0;
  }
  if (!entry.body.take_unadmitted(request.body.capacity())) {
    give_up(stream_id, entry, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if (needs_admission(entry)) admit_waiting();  // this stream in its turn
  return 0;
}

// A body longer than its first window (or of unknown length) is taken in
// only once admitted; one that fits is taken in at once.
bool Http2Session::needs_admission(const Stream& entry) const {
  return entry.announced.value_or(kMaxBodyBytes) > context_.limits.stream_window;
}

// The stream's body is no longer being received (complete, discarded or
// given up).
void Http2Session::body_done(Stream& entry) {
  if (entry.receiving) {
    entry.receiving = false;
    --bodies_receiving_;
  }
}

// The service resets the stream: its bytes, reservation and place in line
// go at once, not only once the reset is sent (which waits on a client
// that may read nothing).
void Http2Session::give_up(std::int32_t stream_id, Stream& entry, std::uint32_t error) {
  entry.given_up = true;
  body_done(entry);
  entry.body.reset();
  std::string().swap(entry.request.body);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error);
}

// Gives the bytes received back to the admitted body's window, and starts
// its body time-out again. A body that announced no length may take more
// room than it reserved (spare room of its string).
void Http2Session::take_body_part(std::int32_t stream_id, Stream& entry) {
  entry.body.grow_to(entry.request.body.capacity());
  nghttp2_session_consume_stream(session_.get(), stream_id, std::exchange(entry.unconsumed, 0));
  entry.last_data = Deadline::Clock::now();
  watch_bodies();
}

// Reserves the body's whole announced length (the largest body allowed
// when it announces none), within the connection's share and the process's
// cap, and opens its window. A connection with nothing else held may
// always admit one body, so that each connection makes progress; one whose
// share is full keeps no place in the process's line.
bool Http2Session::admit(std::int32_t stream_id, Stream& entry) {
  std::size_t whole = std::max({entry.announced.value_or(kMaxBodyBytes), entry.request.body.size(), std::size_t{1}});
  if (!entry.body.admit(whole)) return false;
  if (entry.announced) entry.request.body.reserve(whole);
  if (whole > context_.limits.stream_window) {
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                          static_cast<std::int32_t>(context_.limits.admitted_window));
  }
  return true;
}

// Admits the bodies that wait, oldest stream first, until one does not
// fit; that one alone keeps a place in the process's line. The connection
// is woken (on_room) when room may have come free for it.
void Http2Session::admit_waiting() {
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

void Http2Session::on_room() {
  if (closed_ || !bodies_waiting_) return;
  admit_waiting();
  flush();
}

// A body the client may go on sending (admitted, or within its first
// window) that sends nothing for the body time-out is given up, and its
// bytes and reservation with it. A body waiting for admission waits on the
// service, not the client: it has no time-out until admitted.
void Http2Session::watch_bodies() {
  if (bodies_watched_) return;  // the deadline set fires no later than this body's
  bodies_watched_ = true;
  body_deadline_.set(Deadline::Clock::now() + context_.limits.body_timeout, shared_from_this(),
                     &Http2Session::on_body_deadline);
}

void Http2Session::on_body_deadline() {
  bodies_watched_ = false;
  if (closed_) return;
  auto now = Deadline::Clock::now();
  auto next = Deadline::Clock::time_point::max();
  for (auto& [stream_id, entry] : streams_) {
    if (!entry.receiving || (!entry.body.admitted() && needs_admission(entry))) continue;
    auto due = entry.last_data + context_.limits.body_timeout;
    if (due <= now) {
      give_up(stream_id, entry, NGHTTP2_CANCEL);
    } else {
      next = std::min(next, due);
    }
  }
  if (next != Deadline::Clock::time_point::max()) {
    bodies_watched_ = true;
    body_deadline_.set(next, shared_from_this(), &Http2Session::on_body_deadline);
  }
  flush();
}

int Http2Session::on_request_end(std::int32_t stream_id) {
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return 0;
  Stream& entry = stream->second;
  if (entry.given_up) return 0;
  entry.ended = true;
  body_done(entry);
  // From now on the body holds what its string takes: a reservation for a
  // body that announced no length shrinks to it, and a body received whole
  // within its first window moves from the bytes taken before admission
  // into the process's count.
  entry.body.settle(entry.request.body.capacity());
  // The answer's bytes are held from the pool's thread, before they reach
  // this connection's thread, so that a burst of calls stops rendering as
  // soon as their answers pile up.
  auto respond = [self = shared_from_this(), stream_id](Response response) {
    self->client_->hold(unsent_size(response));
    auto executor = self->socket_.get_executor();
    boost::asio::dispatch(executor, [self = std::move(self), stream_id, response = std::move(response)]() mutable {
      self->respond(stream_id, std::move(response));
    });
  };
  context_.router.handle(std::move(entry.request), std::move(respond), *client_, &entry.cancelled);
  return 0;
}

int Http2Session::on_stream_close(std::int32_t stream_id) {
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return 0;
  Stream& entry = stream->second;
  if (entry.cancelled) entry.cancelled->store(true);  // its call is dropped, or its answer discarded
  body_done(entry);
  answers_taken(entry.response.body.size() - entry.handed);
  bool output_pending = writing_ || output_size_ != 0;
  if (entry.referenced && output_pending) {
    output_kept_.push_back(std::move(entry.response.body));
  } else {
    give_back(std::move(entry.response.body));
  }
  streams_.erase(stream);  // its bytes go back: a body waiting for them is woken
  return 0;
}

void Http2Session::respond(std::int32_t stream_id, Response response) {
  auto stream = streams_.find(stream_id);
  if (closed_ || stream == streams_.end()) return client_->release(unsent_size(response));
  Stream& entry = stream->second;
  entry.cancelled.reset();
  entry.body.reset();
  std::string length = std::to_string(response.body.size());
  if (!response.send_body) std::string().swap(response.body);  // HEAD: the length is announced, nothing sent
  entry.response = std::move(response);
  const Response& answer = entry.response;
  if (unsent_ == 0 && !answer.body.empty()) {
    answers_deadline_.set(Deadline::Clock::now() + context_.limits.idle_timeout, shared_from_this(),
                          &Http2Session::close);
  }
  unsent_ += answer.body.size();
  std::string status = std::to_string(answer.status);
  std::array<nghttp2_nv, 4> headers;  // nghttp2 copies them
  std::size_t count = 0;
  headers[count++] = header(":status", status);
  if (!answer.content_type.empty()) headers[count++] = header("content-type", answer.content_type);
  if (!answer.allow.empty()) headers[count++] = header("allow", answer.allow);
  headers[count++] = header("content-length", length);
  nghttp2_data_provider body{};
  body.read_callback = zorv_voice_server::read_response;
  nghttp2_submit_response(session_.get(), stream_id, headers.data(), count, answer.body.empty() ? nullptr : &body);
  flush();
}

ssize_t Http2Session::read_response(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) {
  auto stream = streams_.find(stream_id);
  if (stream == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& entry = stream->second;
  std::size_t count = std::min(length, entry.response.body.size() - entry.handed);
  entry.handed += count;
  answers_taken(count);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (entry.handed == entry.response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

// Called from nghttp2_session_mem_send right after read_response gave the
// frame's length: the 9-byte frame header is copied, the body part is
// referred to where the answer holds it (short parts are copied). No
// padding is ever chosen, so the frame has none.
int Http2Session::send_data(const nghttp2_frame& frame, const std::uint8_t* frame_header, std::size_t length) {
  auto stream = streams_.find(frame.hd.stream_id);
  if (stream == streams_.end() || frame.data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  Stream& entry = stream->second;
  const char* part = entry.response.body.data() + entry.framed;
  entry.framed += length;
  constexpr std::size_t kFrameHeader = 9;
  bool copy = length < kCopyBelow;
  if (output_.empty() || output_.back().data != nullptr) output_.push_back({nullptr, output_bytes_.size(), 0});
  output_bytes_.append(reinterpret_cast<const char*>(frame_header), kFrameHeader);
  output_.back().length += kFrameHeader;
  if (copy) {
    output_bytes_.append(part, length);
    output_.back().length += length;
  } else {
    output_.push_back({part, 0, length});
    entry.referenced = true;
  }
  output_size_ += kFrameHeader + length;
  return output_size_ >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;  // a full batch: mem_send returns, the write starts
}

void Http2Session::flush() {
  if (writing_ || receiving_ || closed_) return;
  while (output_size_ < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) return close();
    if (length == 0) break;
    if (output_.empty() || output_.back().data != nullptr) output_.push_back({nullptr, output_bytes_.size(), 0});
    output_bytes_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    output_.back().length += static_cast<std::size_t>(length);
    output_size_ += static_cast<std::size_t>(length);
  }
  if (output_size_ == 0) {
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) close();
    return;
  }
  write_output();
}

// Writes the gathered output: in one buffer when it is all copied bytes
// (every small answer), else as a gather list.
void Http2Session::write_output() {
  writing_ = true;
  auto done = [self = shared_from_this()](boost::system::error_code error, std::size_t) { self->on_written(error); };
  if (output_.size() == 1 && output_.front().data == nullptr) {
    return boost::asio::async_write(socket_, boost::asio::buffer(output_bytes_), std::move(done));
  }
  gather_.clear();
  for (const Piece& piece : output_) {
    const char* data = piece.data != nullptr ? piece.data : output_bytes_.data() + piece.offset;
    gather_.emplace_back(data, piece.length);
  }
  boost::asio::async_write(socket_, gather_, std::move(done));
}

void Http2Session::on_written(boost::system::error_code error) {
  writing_ = false;
  output_bytes_.clear();
  if (output_bytes_.capacity() > kKeptOutputBytes) std::string().swap(output_bytes_);
  output_.clear();
  output_size_ = 0;
  for (std::string& body : output_kept_) give_back(std::move(body));
  output_kept_.clear();
  if (error) return close();
  flush();
}

// The client took `bytes` of its answers (or they went with their stream):
// while some still wait, it must take more within the idle time-out, or
// the connection is closed, whatever else the client sends.
void Http2Session::answers_taken(std::size_t bytes) {
  if (bytes == 0) return;
  client_->release(bytes);
  unsent_ -= bytes;
  if (unsent_ == 0) return answers_deadline_.clear();
  answers_deadline_.set(Deadline::Clock::now() + context_.limits.idle_timeout, shared_from_this(),
                        &Http2Session::close);
}

// An answer's buffer, once sent or dropped: kept for the next large answer,
// or freed and counted towards handing memory back.
void Http2Session::give_back(std::string&& body) { context_.memory.give_back(std::move(body)); }

// A call of the connection waits or runs, or a body waits for admission
// (woken when room frees): the client waits on the service, not the other
// way round.
bool Http2Session::requests_under_way() const {
  if (bodies_waiting_) return true;
  return std::ranges::any_of(streams_, [](const auto& entry) { return entry.second.cancelled != nullptr; });
}

// Nothing received for the idle time-out: unless a request of the
// connection is under way, it is told GOAWAY, and closed if it is still
// there one more time-out later (a client that reads nothing).
void Http2Session::on_idle_deadline() {
  if (closed_) return;
  auto next = Deadline::Clock::now() + context_.limits.idle_timeout;
  if (requests_under_way()) return idle_.set(next, shared_from_this(), &Http2Session::on_idle_deadline);
  if (goaway_sent_) return close();
  goaway_sent_ = true;
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
  idle_.set(next, shared_from_this(), &Http2Session::on_idle_deadline);
  flush();
}

void Http2Session::close() {
  if (closed_) return;
  closed_ = true;
  idle_.cancel();
  body_deadline_.cancel();
  header_block_deadline_.cancel();
  answers_deadline_.cancel();
  client_->close();
  for (auto& [stream_id, entry] : streams_) {
    if (entry.cancelled) entry.cancelled->store(true);
  }
  // No write runs after the socket is closed, so the bodies its output
  // referred to may go with their streams.
  streams_.clear();
  bodies_receiving_ = 0;
  unsent_ = 0;
  boost::system::error_code ignored;
  socket_.shutdown(UnixSocket::shutdown_both, ignored);
  socket_.close(ignored);
  context_.memory.return_memory_if_due();
}

}  // namespace zorv_voice_server
