/*
 * Runs one nghttp2 server session between a connection's bytes and its Http2Events. Received bytes
 * pass through receive(), first to the header block watch and then to nghttp2, which calls the
 * static callbacks below; each finds the events object behind `user_data` and hands its frame on
 * by stream id. Answers go the other way: submit_response queues them, and send() makes nghttp2
 * ask read_response for a length and send_data for the frame. open() must have succeeded before
 * any call that uses the session, which is null until then.
 */
#include "zorv_voice_server/internal/http2_wire.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>

namespace zorv_voice_server::internal {
namespace {

// open() registers `&events_`, already an Http2Events*, so this cast gets back the very type that
// went in. A derived class's pointer registered there instead would not convert correctly through
// void*.
Http2Events& events_of(void* user_data) { return *static_cast<Http2Events*>(user_data); }

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  // Trailers are HEADERS frames too, with another category; without this check they would begin
  // their stream a second time.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return events_of(user_data).on_begin_request(frame->hd.stream_id);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  // Only the frame type is checked, so trailer fields are passed on as well as the request's own.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return events_of(user_data).on_header(frame->hd.stream_id, view(name, name_length), view(value, value_length));
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                  void* user_data) {
  return events_of(user_data).on_data(stream_id, view(data, length));
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
  // END_STREAM sits on whichever frame comes last: the HEADERS of a request without a body, the
  // final DATA frame, or trailers. nghttp2 reports HEADERS once the whole block is in, so every
  // field has been handed over by now.
  if (!request_frame || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  return events_of(user_data).on_request_end(frame->hd.stream_id);
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return events_of(user_data).on_stream_close(stream_id);
}

ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                      nghttp2_data_source*, void* user_data) {
  // The buffer nghttp2 offers stays unnamed, as nothing is copied into it. nghttp2 calls send_data
  // for the frame only if the events set NGHTTP2_DATA_FLAG_NO_COPY in `flags`.
  return events_of(user_data).read_response(stream_id, length, flags);
}

// No padding is ever chosen, so a frame has none.
int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_header, std::size_t length,
              nghttp2_data_source*, void* user_data) {
  // Padding would have to be written with the frame, but its length is not passed on to the
  // events; failing the session avoids sending a malformed frame.
  if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return events_of(user_data).send_data(frame->hd.stream_id, frame_header, length);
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
  // nghttp2_nv wants mutable pointers but the library does not write through them. The entry only
  // borrows both strings, which must live until the submit call returns.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Alternates between passing over bytes and gathering a 9-byte frame header, with all progress in
// members, so input may be cut anywhere. If the first chunk has 30 bytes, 24 are the preface and 6
// start a header; the next chunk's first 3 complete it.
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
    // The payload length is 24 bits, high byte first: 0x00 0x40 0x00 gives 16384. An empty payload
    // leaves `skip_` at 0, and the next header follows directly.
    skip_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
    std::uint8_t type = header_[3];
    bool block = type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION;
    // HEADERS without END_HEADERS, CONTINUATION without it, then CONTINUATION with it set `open_`
    // to true, true, false, and `begun_` rises once. The state changes as soon as a frame's header
    // is complete, before its payload has come.
    bool was_open = std::exchange(open_, block && (header_[4] & NGHTTP2_FLAG_END_HEADERS) == 0);
    if (open_ && !was_open) ++begun_;
  }
}

bool Http2Wire::open(const ServerLimits& limits) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  // Otherwise nghttp2 would reopen the windows by itself as data arrives; this way they reopen
  // only through the consume and window calls below.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.resets_per_second);
  nghttp2_session* created = nullptr;
  int status = nghttp2_session_server_new2(&created, callbacks(), &events_, option);
  // nghttp2 reads the options during creation only, so they are freed before the status check, on
  // success and failure alike.
  nghttp2_option_del(option);
  if (status != 0) return false;
  session_.reset(created);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window}};
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 means the connection: the initial window setting above covers streams only.
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(limits.connection_window));
  return true;
}

bool Http2Wire::receive(const std::uint8_t* data, std::size_t length) {
  // The watch goes first, so that callbacks run by nghttp2 below already see its state for these
  // bytes.
  header_block_.feed(data, length);
  receiving_ = true;
  bool accepted = nghttp2_session_mem_recv(session_.get(), data, length) >= 0;
  receiving_ = false;
  return accepted;
}

ssize_t Http2Wire::send(const std::uint8_t** data) { return nghttp2_session_mem_send(session_.get(), data); }

bool Http2Wire::finished() const {
  return !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
}

void Http2Wire::consume_connection(std::size_t bytes) { nghttp2_session_consume_connection(session_.get(), bytes); }

void Http2Wire::consume_stream(std::int32_t stream_id, std::size_t bytes) {
  nghttp2_session_consume_stream(session_.get(), stream_id, bytes);
}

void Http2Wire::set_stream_window(std::int32_t stream_id, std::uint32_t size) {
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream_id, static_cast<std::int32_t>(size));
}

void Http2Wire::reset_stream(std::int32_t stream_id, std::uint32_t error) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error);
}

void Http2Wire::submit_response(std::int32_t stream_id, const Response& answer, std::string_view length, bool body) {
  std::string status = std::to_string(answer.status);
  std::array<nghttp2_nv, 4> headers;  // nghttp2 copies them
  std::size_t count = 0;
  headers[count++] = header(":status", status);
  if (!answer.content_type.empty()) headers[count++] = header("content-type", answer.content_type);
  if (!answer.allow.empty()) headers[count++] = header("allow", answer.allow);
  headers[count++] = header("content-length", length);
  nghttp2_data_provider provider{};
  provider.read_callback = read_response;
  // Without a provider the HEADERS frame itself ends the stream. `length` is sent either way, so
  // an answer can announce a length and carry no DATA.
  nghttp2_submit_response(session_.get(), stream_id, headers.data(), count, body ? &provider : nullptr);
}

// Once the GOAWAY is sent, nghttp2 wants neither to read nor to write, and finished() turns true.
void Http2Wire::terminate() { nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR); }

}  // namespace zorv_voice_server::internal
