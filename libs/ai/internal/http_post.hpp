#pragma once
// One blocking HTTPS (or HTTP) POST on libcurl. Every call sets up its own
// easy handle and drops it afterwards; nothing is pooled. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ai::internal {

struct HttpResponse {
  long status = 0;
  std::string body;  // valid UTF-8, at most the cap
};

struct HttpFailure {
  enum class Kind {
    TimedOut,    // the overall time-out ran out before a response began
    NoResponse,  // connecting, TLS, sending or reading the head failed
    BodyRead,    // a response began but its body could not be read whole
    Cancelled,   // the caller's cancel flag stopped the transfer
  };
  Kind kind = Kind::NoResponse;
  std::string detail;  // the HTTP client's description; never holds a header

  // The detail: the HTTP client's text is all a failure says.
  std::string message() const { return detail; }
};

// One part of a multipart/form-data body: a field, or a file when it has a
// file name (then with its content type).
struct FormPart {
  std::string name;
  std::string_view data;  // the caller's bytes, which outlive the call
  std::string filename;
  std::string content_type;
};

struct HttpPost {
  std::string url;
  std::string bearer_token;  // sent as "authorization: Bearer <token>" when not empty
  std::string json_body;
  // When not empty, the body is these parts as multipart/form-data
  // (libcurl's mime API) instead of json_body.
  std::vector<FormPart> form;
  std::uint64_t timeout_secs = 120;
  std::size_t body_cap = 10 * 1024 * 1024;
  // When set (by any thread), the transfer stops within about a second.
  const std::atomic<bool>* cancel = nullptr;
};

// Sends the request. Any status (400 and above included) is a response;
// proxies come from the usual environment variables, server certificates
// are verified against the system store and gzip bodies are decoded.
std::expected<HttpResponse, HttpFailure> http_post(const HttpPost& post);

}  // namespace ai::internal
