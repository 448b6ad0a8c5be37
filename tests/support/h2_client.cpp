/*
 * An HTTP/2 client that lets a test control uploads, resets and the pace of reading, with nghttp2
 * doing the framing. The request methods only queue work in the session and return a stream id;
 * flush and pump move bytes to the socket through send_pending. While sending, nghttp2 calls
 * read_body for upload data; while pump feeds it received bytes, it calls the on_ handlers, which
 * fill in the answer of each stream. Uploads and answers are both keyed by stream id, and an
 * upload is dropped when its stream closes while the answer stays.
 */
#include "tests/support/h2_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/server.hpp"

namespace zorv_test {
namespace {

// user_data is the pointer connect gave to the session, so the client must keep its address for as
// long as the session lives.
H2Client& client_of(void* user_data) { return *static_cast<H2Client*>(user_data); }

// The view points into nghttp2's memory and holds only during the callback; the handlers copy what
// they keep.
std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// The caller owns the result and must delete it. The lambdas capture nothing, which lets them
// convert to the C function pointers nghttp2 takes.
nghttp2_session_callbacks* make_callbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        return client_of(user_data).on_header(frame->hd.stream_id, view(name, name_length), view(value, value_length));
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
         void* user_data) { return client_of(user_data).on_data(stream_id, view(data, length)); });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        return client_of(user_data).on_stream_close(stream_id, error_code);
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return client_of(user_data).on_frame(frame);
      });
  return callbacks;
}

// The entry points at the caller's text. Without the no-copy flags nghttp2 copies it on submit, so
// the text need only last until then; the const_casts just satisfy the struct's field types.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::unique_ptr<H2Client> H2Client::connect(const std::filesystem::path& socket, std::uint32_t initial_window) {
  std::unique_ptr<H2Client> client(new H2Client());
  client->fd_ = connect_to(socket);
  if (!client->fd_) return nullptr;
  ::fcntl(client->fd_.get(), F_SETFL, ::fcntl(client->fd_.get(), F_GETFL) | O_NONBLOCK);
  nghttp2_session_callbacks* callbacks = make_callbacks();
  int status = nghttp2_session_client_new(&client->session_, callbacks, client.get());
  // The session has its own copy of the callbacks, so they can go whether or not it was created.
  nghttp2_session_callbacks_del(callbacks);
  if (status != 0) return nullptr;
  // The window limits how much body the server may send on a stream before it needs a window
  // update. An HTTP/2 client must open with a SETTINGS frame; it is queued here and goes out with
  // the first send.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
  nghttp2_submit_settings(client->session_, NGHTTP2_FLAG_NONE, settings, 1);
  return client;
}

H2Client::~H2Client() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::int32_t H2Client::request(std::string_view method, std::string_view path, std::string body, bool end_body) {
  // Taken before body is moved from in the next statement. With end_body the length is announced;
  // without it there is no content-length and the stream stays open after the body.
  std::size_t length = body.size();
  return submit(method, path, {std::move(body), 0, 0, end_body, end_body ? std::optional(length) : std::nullopt});
}

std::int32_t H2Client::unending_upload(std::string_view path, std::size_t bytes) {
  // Sends bytes of filler and then stalls without ending the stream.
  return submit("POST", path, {{}, bytes, 0, false, std::nullopt});
}

std::int32_t H2Client::post_without_length(std::string_view path, std::string body) {
  // Ends the stream properly but sends no content-length, so the server learns the size only from
  // the stream's end.
  return submit("POST", path, {std::move(body), 0, 0, true, std::nullopt});
}

std::int32_t H2Client::partial_upload(std::string_view path, std::size_t announced, std::size_t sent) {
  // Announces more than it sends if sent is smaller: with announced 100 and sent 10, the server
  // gets 10 bytes and waits for 90.
  return submit("POST", path, {{}, sent, 0, false, announced});
}

std::int32_t H2Client::submit(std::string_view method, std::string_view path, Upload upload) {
  // Must live until nghttp2_submit_request returns, as the header entry points into it.
  std::string length = upload.announced ? std::to_string(*upload.announced) : std::string();
  std::vector<nghttp2_nv> headers = {header(":method", method), header(":scheme", "http"),
                                     header(":authority", "localhost"), header(":path", path)};
  if (upload.announced) headers.push_back(header("content-length", length));
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* out, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    return client_of(user_data).read_body(stream_id, out, length, flags);
  };
  std::int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
  // Storing the upload after the submit is early enough, because the body is first read when
  // output is taken from the session. A negative id is an error code and stores nothing.
  if (stream_id > 0) uploads_[stream_id] = std::move(upload);
  return stream_id;
}

void H2Client::reset(std::int32_t stream_id) {
  // Queued like any other frame; the server sees it after the next flush or pump.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

// Hands out the upload's own body first, then filler, keeping its place in offset between calls.
// For 40000 bytes asked for 16384 at a time, the calls return 16384, 16384 and 7232, and the last
// one sets EOF.
ssize_t H2Client::read_body(std::int32_t stream_id, std::uint8_t* out, std::size_t length, std::uint32_t* flags) {
  auto found = uploads_.find(stream_id);
  // This error makes nghttp2 reset the one stream; the connection goes on.
  if (found == uploads_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Upload& upload = found->second;
  std::size_t total = upload.body.size() + upload.filler;
  std::size_t count = std::min(length, total - upload.offset);
  if (count == 0 && !upload.end) return NGHTTP2_ERR_DEFERRED;  // the body never ends
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = upload.offset + i;
    out[i] = at < upload.body.size() ? static_cast<std::uint8_t>(upload.body[at]) : std::uint8_t{'x'};
  }
  upload.offset += count;
  // EOF makes nghttp2 end the stream with this frame. An empty body that should end gets here with
  // count 0 and sends an empty final frame.
  if (upload.offset == total && upload.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

int H2Client::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  // An interim 1xx status is overwritten by the final one that follows on the same stream.
  if (name == ":status") answers_[stream_id].status = std::stoi(std::string(value));
  return 0;
}

int H2Client::on_data(std::int32_t stream_id, std::string_view data) {
  // A body may arrive in many chunks, hence the append.
  answers_[stream_id].body.append(data);
  return 0;
}

int H2Client::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  answers_[stream_id].closed = true;
  // 0 means a normal close; other values are HTTP/2 error codes.
  answers_[stream_id].error_code = error_code;
  uploads_.erase(stream_id);
  return 0;
}

int H2Client::on_frame(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) goaway_error_ = frame->goaway.error_code;
  return 0;
}

// Takes all of nghttp2's output and moves it to the socket as far as it
// takes it; false once the connection is gone.
bool H2Client::send_pending() {
  while (true) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) return false;
    if (length == 0) break;
    // Copied at once, since nghttp2's buffer is valid only until the next mem_send.
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  while (!output_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t sent = ::send(fd_.get(), output_.data(), output_.size(), MSG_NOSIGNAL);
    // A full socket is not a failure: the unsent rest stays in output_ and goes first next time,
    // which keeps the frames in order.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    output_.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

void H2Client::flush() {
  if (!closed_ && !send_closed_ && !send_pending()) send_closed_ = true;
}

// Runs until done() holds, the time is up or the connection ends. With read false it sends but
// leaves incoming data in the socket, like a client that has stopped reading. An empty done means
// running for the whole time.
void H2Client::pump(std::chrono::milliseconds time, const std::function<bool()>& done, bool read) {
  auto deadline = std::chrono::steady_clock::now() + time;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (!closed_ && !(done && done()) && std::chrono::steady_clock::now() < deadline) {
    if (!send_closed_ && !send_pending()) send_closed_ = true;  // what the server sent is still read
    // Output left over here means the socket was full. Asking for POLLOUT with nothing to send
    // would make poll return immediately on every pass.
    bool sending = !send_closed_ && !output_.empty();
    short events = static_cast<short>((read ? POLLIN : 0) | (sending ? POLLOUT : 0));
    pollfd ready{fd_.get(), events, 0};
    // The 10 ms limit gets done() and the deadline checked again even when the socket is silent.
    if (::poll(&ready, 1, 10) <= 0 || !read || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // 0 is the server's end of the connection and a negative result an error; both are tested
    // before the cast to an unsigned size. mem_recv runs the handlers and may queue replies such
    // as window updates, which go out on the next pass or the next call.
    if (received <= 0 || nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(received)) < 0) {
      closed_ = true;
    }
  }
}

}  // namespace zorv_test
