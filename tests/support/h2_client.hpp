#pragma once
// A scripted HTTP/2 client (an nghttp2 client session over a Unix socket)
// for tests that play careless or hostile clients: streams whose bodies
// never end, resets right after the request, windows that never open.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace zorv_test {

class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    bool closed = false;           // the stream is closed (answered or reset)
    std::uint32_t error_code = 0;  // of its closing (NGHTTP2_NO_ERROR when answered)
  };

  // Connects and queues the preface with SETTINGS_INITIAL_WINDOW_SIZE =
  // `initial_window` (0: the server may send no body bytes at all). Null
  // when the connection cannot be made.
  static std::unique_ptr<H2Client> connect(const std::filesystem::path& socket, std::uint32_t initial_window = 65535);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request with `body`; when `end_body` is false the stream stays
  // open after the body, as if more were to come. Returns the stream id.
  std::int32_t request(std::string_view method, std::string_view path, std::string body, bool end_body = true);
  // A POST whose body is `bytes` bytes of 'x' and then never ends.
  std::int32_t unending_upload(std::string_view path, std::size_t bytes);
  // A POST of `body` that announces no content-length (as some clients
  // send every body).
  std::int32_t post_without_length(std::string_view path, std::string body);
  // A POST that announces `announced` bytes, sends `sent` bytes of 'x' and
  // then nothing more.
  std::int32_t partial_upload(std::string_view path, std::size_t announced, std::size_t sent);
  // Queues RST_STREAM (CANCEL) for the stream (a request not yet flushed is
  // dropped instead).
  void reset(std::int32_t stream_id);
  // Hands everything queued to the socket (as far as it takes it now),
  // reading nothing.
  void flush();

  // Sends what is queued and, when `read` is true, takes in what arrives,
  // until `done` (when given) is true, the connection closes or `time`
  // passes.
  void pump(std::chrono::milliseconds time, const std::function<bool()>& done = {}, bool read = true);

  bool closed() const { return closed_; }
  // The error code of a GOAWAY received, if any.
  std::optional<std::uint32_t> goaway_error() const { return goaway_error_; }
  const Answer& answer(std::int32_t stream_id) { return answers_[stream_id]; }

  // nghttp2 callbacks.
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  int on_data(std::int32_t stream_id, std::string_view data);
  int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
  int on_frame(const nghttp2_frame* frame);
  ssize_t read_body(std::int32_t stream_id, std::uint8_t* out, std::size_t length, std::uint32_t* flags);

 private:
  struct Upload {
    std::string body;
    std::size_t filler = 0;  // bytes of 'x' after the body
    std::size_t offset = 0;
    bool end = true;
    std::optional<std::size_t> announced;  // content-length sent, if any
  };

  std::int32_t submit(std::string_view method, std::string_view path, Upload upload);

  H2Client() = default;
  bool send_pending();

  core::UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  std::string output_;  // bytes from nghttp2 the socket has not taken yet
  std::map<std::int32_t, Upload> uploads_;
  std::map<std::int32_t, Answer> answers_;
  std::optional<std::uint32_t> goaway_error_;
  bool closed_ = false;       // the server closed the connection (all it sent was read)
  bool send_closed_ = false;  // the server takes no more bytes
};

}  // namespace zorv_test
