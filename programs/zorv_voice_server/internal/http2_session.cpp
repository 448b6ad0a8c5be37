#include "zorv_voice_server/internal/http2_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace zorv_voice_server::internal {
namespace {

constexpr std::size_t kReadBufferSize = 16 * 1024;  // one frame of the default maximum size

}  // namespace

Http2Session::Http2Session(UnixSocket socket, std::string already_read, const ServerContext& context)
    : socket_(std::move(socket)),
      context_(context),
      client_(context.pool.client(context.limits.connection_unsent_bytes)),
      answers_(context.memory, *client_),
      budget_(context.memory, socket_.get_executor(), context.limits.connection_body_bytes),
      wire_(*this),
      streams_(wire_, budget_, context.limits),
      output_(context.memory),
      pending_input_(std::move(already_read)),
      timer_(socket_.get_executor()) {
  due_.fill(Deadline::Clock::time_point::max());
}

Http2Session::~Http2Session() = default;

void Http2Session::start() {
  if (!wire_.open(context_.limits)) return close();
  budget_.on_room(shared_from_this(), &Http2Session::on_room);
  set_due(kIdle, Deadline::Clock::now() + context_.limits.idle_timeout);
  std::string input = std::exchange(pending_input_, {});
  if (!wire_.receive(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())) return close();
  watch_header_block();
  flush();
  read();
}

// One timer serves every time-out of the session: it is set for the
// earliest, and each that is due when it fires is handled.
void Http2Session::set_due(Due which, Deadline::Clock::time_point at) {
  due_[which] = at;
  arm();
}

void Http2Session::arm() {
  auto earliest = *std::ranges::min_element(due_);
  if (earliest == Deadline::Clock::time_point::max()) return timer_.clear();
  timer_.set(earliest, shared_from_this(), &Http2Session::on_deadline);
}

void Http2Session::on_deadline() {
  auto now = Deadline::Clock::now();
  for (Due which : {kHeaderBlock, kBodies, kAnswers, kIdle}) {
    if (closed_) return;
    if (due_[which] > now) continue;
    due_[which] = Deadline::Clock::time_point::max();
    switch (which) {
      case kHeaderBlock: on_header_block_deadline(); break;
      case kBodies: on_body_deadline(); break;
      case kAnswers: close(); break;
      case kIdle: on_idle_deadline(); break;
      case kDues: break;
    }
  }
  if (!closed_) arm();
}

// A header block left open holds up the whole connection: it must be
// complete within the header time-out of the frame that began it, or the
// connection is closed. A body partly received is watched from then on
// (watch_bodies), so that a small body that comes whole sets no time-out.
void Http2Session::watch_header_block() {
  if (streams_.bodies_receiving() != 0) watch_bodies();
  const HeaderBlockWatch& block = wire_.header_block();
  if (!block.open() || header_block_watched_ == block.begun()) return;
  header_block_watched_ = block.begun();
  set_due(kHeaderBlock, Deadline::Clock::now() + context_.limits.header_timeout);
}

void Http2Session::on_header_block_deadline() {
  const HeaderBlockWatch& block = wire_.header_block();
  if (closed_ || !block.open()) return;
  if (header_block_watched_ == block.begun()) return close();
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
  if (error || !wire_.receive(read_buffer_.get(), length)) return close();
  watch_header_block();
  set_due(kIdle, Deadline::Clock::now() + context_.limits.idle_timeout);
  flush();
  read();
}

int Http2Session::on_begin_request(std::int32_t stream_id) {
  streams_.begin(stream_id);
  return 0;
}

int Http2Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  streams_.header(stream_id, name, value);
  return 0;
}

int Http2Session::on_data(std::int32_t stream_id, std::string_view data) {
  streams_.data(stream_id, data);
  return 0;
}

// Room may have come free for a body that waits for admission.
void Http2Session::on_room() {
  if (closed_ || !streams_.bodies_waiting()) return;
  streams_.admit_waiting();
  if (streams_.bodies_receiving() != 0) watch_bodies();
  flush();
}

// A body the client may go on sending (admitted, or within its first
// window) that sends nothing for the body time-out is given up, and its
// bytes and reservation with it (Http2Streams::give_up_stalled).
void Http2Session::watch_bodies() {
  if (due_[kBodies] != Deadline::Clock::time_point::max()) return;  // due no later than this body's
  set_due(kBodies, Deadline::Clock::now() + context_.limits.body_timeout);
}

void Http2Session::on_body_deadline() {
  if (closed_) return;
  auto next = streams_.give_up_stalled(Deadline::Clock::now(), context_.limits.body_timeout);
  if (next != Deadline::Clock::time_point::max()) set_due(kBodies, next);
  flush();
}

int Http2Session::on_request_end(std::int32_t stream_id) {
  Http2Stream* entry = streams_.end(stream_id);
  if (entry == nullptr) return 0;
  auto respond = [self = shared_from_this(), stream_id](Response response) {
    self->answers_.hold(response.sent_size());
    auto executor = self->socket_.get_executor();
    boost::asio::dispatch(executor, [self = std::move(self), stream_id, response = std::move(response)]() mutable {
      self->respond(stream_id, std::move(response));
    });
  };
  context_.router.handle(std::move(entry->request), std::move(respond), *client_, &entry->cancelled);
  return 0;
}

int Http2Session::on_stream_close(std::int32_t stream_id) {
  Http2Stream* entry = streams_.find(stream_id);
  if (entry == nullptr) return 0;
  answers_taken(entry->response.body.size() - entry->handed);  // nothing while its answer is on its way
  output_.give_back(std::move(entry->response.body), entry->referenced);
  streams_.close(stream_id);  // its call is dropped, or its answer discarded
  return 0;
}

void Http2Session::respond(std::int32_t stream_id, Response response) {
  if (closed_) return answers_.release(response.sent_size());
  Http2Stream* entry = streams_.find(stream_id);
  if (entry == nullptr) return answers_taken(response.sent_size());  // its stream went meanwhile
  entry->cancelled.reset();
  entry->body.reset();
  std::string length = std::to_string(response.body.size());
  if (!response.send_body) std::string().swap(response.body);  // HEAD: the length is announced, nothing sent
  entry->response = std::move(response);
  const Response& answer = entry->response;
  if (due_[kAnswers] == Deadline::Clock::time_point::max() && !answer.body.empty()) {
    set_due(kAnswers, Deadline::Clock::now() + context_.limits.idle_timeout);
  }
  wire_.submit_response(stream_id, answer, length, !answer.body.empty());
  flush();
}

ssize_t Http2Session::read_response(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) {
  Http2Stream* entry = streams_.find(stream_id);
  if (entry == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t count = std::min(length, entry->response.body.size() - entry->handed);
  entry->handed += count;
  answers_taken(count);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (entry->handed == entry->response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

// Called from inside Http2Wire::send right after read_response gave the
// frame's length: the frame goes into the output, its body part referred
// to where the answer holds it.
int Http2Session::send_data(std::int32_t stream_id, const std::uint8_t* frame_header, std::size_t length) {
  Http2Stream* entry = streams_.find(stream_id);
  if (entry == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
  const char* part = entry->response.body.data() + entry->framed;
  entry->framed += length;
  if (output_.data_frame(frame_header, part, length)) entry->referenced = true;
  return output_.full() ? NGHTTP2_ERR_PAUSE : 0;  // a full batch: send returns, the write starts
}

void Http2Session::flush() {
  if (output_.writing() || wire_.receiving() || closed_) return;
  while (!output_.full()) {
    const std::uint8_t* data = nullptr;
    ssize_t length = wire_.send(&data);
    if (length < 0) return close();
    if (length == 0) break;
    output_.copy(data, static_cast<std::size_t>(length));
  }
  if (output_.size() == 0) {
    if (wire_.finished()) close();
    return;
  }
  output_.write(socket_, [self = shared_from_this()](boost::system::error_code error) { self->on_written(error); });
}

void Http2Session::on_written(boost::system::error_code error) {
  if (error) return close();
  flush();
}

// The client took `bytes` of its answers (or they went with their stream):
// while some still wait (or are on their way to this thread), it must take
// more within the idle time-out, or the connection is closed, whatever
// else the client sends.
void Http2Session::answers_taken(std::size_t bytes) {
  if (bytes == 0) return;
  answers_.release(bytes);
  if (answers_.held() == 0) return set_due(kAnswers, Deadline::Clock::time_point::max());
  set_due(kAnswers, Deadline::Clock::now() + context_.limits.idle_timeout);
}

// A call of the connection waits or runs, or a body waits for admission:
// the client waits on the service, not the other way round.
bool Http2Session::requests_under_way() const { return streams_.bodies_waiting() || streams_.calls_under_way(); }

// Nothing received for the idle time-out: unless a request of the
// connection is under way, it is told GOAWAY, and closed if it is still
// there one more time-out later (a client that reads nothing).
void Http2Session::on_idle_deadline() {
  if (closed_) return;
  auto next = Deadline::Clock::now() + context_.limits.idle_timeout;
  if (requests_under_way()) return set_due(kIdle, next);
  if (goaway_sent_) return close();
  goaway_sent_ = true;
  wire_.terminate();
  set_due(kIdle, next);
  flush();
}

void Http2Session::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  client_->close();
  // No write runs after the socket is closed, so the bodies its output
  // referred to may go with their streams.
  streams_.clear();
  boost::system::error_code ignored;
  socket_.shutdown(UnixSocket::shutdown_both, ignored);
  socket_.close(ignored);
  context_.memory.return_memory_if_due();
}

}  // namespace zorv_voice_server::internal
