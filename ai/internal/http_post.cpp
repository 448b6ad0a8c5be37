/*
 * Performs one blocking HTTP POST with libcurl and returns the response or the stage at which it
 * failed. http_post() creates a handle and header list for the call, configure() points libcurl at
 * the caller's data and at a BodySink, and on_body() fills that sink during the transfer. An HTTP
 * error status is still a response here; judging it is left to the caller. If the transfer breaks,
 * transfer_failure() combines the sink, the status and libcurl's code.
 */
#include "ai/internal/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "ai/internal/utf8.hpp"
#include "core/log/log.hpp"

namespace ai::internal {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// libcurl does not copy the header list, so it has to live until the transfer is over.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's process-wide state, set up once before the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `body` never grows past `cap`; `over_cap` lets transfer_failure() tell a refused chunk from
// other write errors.
struct BodySink {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
};

// libcurl write callback: appends the (already decoded) bytes; refusing a
// chunk past the cap makes libcurl stop the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t bytes = size * count;
  // A body of exactly `cap` bytes is accepted.
  if (sink->body.size() + bytes > sink->cap) {
    sink->over_cap = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// The header lines libcurl reports, with the value of the authorization
// header cut out: the API key never reaches a log line.
std::string redacted_headers(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // The line keeps its line feed; a last line without one is taken to the end of the text.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    constexpr std::string_view kAuthorization = "authorization:";
    // Setting bit 0x20 turns ASCII capitals into small letters and leaves the colon (0x3a) and
    // small letters as they are, so "Authorization:" matches too.
    bool secret = line.size() >= kAuthorization.size() &&
                  std::equal(kAuthorization.begin(), kAuthorization.end(), line.begin(),
                             [](char a, char b) { return a == (b | 0x20); });
    out += secret ? std::string("authorization: [redacted]\r\n") : std::string(line);
  }
  return out;
}

// CURLOPT_DEBUGFUNCTION: libcurl's own diagnostics go to the facility under
// the target "curl"; payload bytes (bodies, TLS records) are not logged.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // libcurl does not terminate `data`, so the length must come from `size`.
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
      core::log::library_event("curl", core::log::Level::debug, text);
      break;
    case CURLINFO_HEADER_OUT:
      core::log::library_event("curl", core::log::Level::debug, redacted_headers(text));
      break;
    default:
      break;
  }
  return 0;
}

HeaderList request_headers(const std::string& token) {
  curl_slist* list = nullptr;
  std::string authorization = "authorization: Bearer " + token;
  // "Expect:" without a value removes a header libcurl may add to larger posts, which would make
  // it wait for a "100 Continue" before sending the body.
  for (const char* line : {authorization.c_str(), "content-type: application/json", "Expect:"}) {
    // libcurl copies the line, so `authorization` may end with this function. On failure the old
    // list stays allocated and has to be freed here.
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return HeaderList(list);
}

void configure(CURL* curl, const HttpPost& post, curl_slist* headers, BodySink& sink, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  constexpr std::uint64_t kMaxSecs = 1'000'000'000;  // about 31 years: no limit in practice
  // Limited before multiplying, so the product is at most 10^12 and cannot wrap; 120 seconds
  // become 120000. Zero means no time limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(post.timeout_secs, kMaxSecs) * 1000));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is not copied, so `post` must stay unchanged until the transfer ends. The explicit
  // size on the next line spares libcurl from searching for a terminator.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.json_body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.json_body.size()));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; VERIFYPEER alone checks just its chain.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Verbose mode is left off unless its output would be logged.
  if (core::log::enabled("curl", core::log::Level::debug)) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
}

// Once a status line has arrived the exchange has a response, so any later
// failure (time-out included) is a failure to read its body.
HttpFailure transfer_failure(CURL* curl, CURLcode code, const BodySink& sink, const char* error_buffer) {
  // Comes first because libcurl reports the refused chunk as a mere write error.
  if (sink.over_cap) {
    return {HttpFailureKind::BodyRead, "response body is larger than " + std::to_string(sink.cap) + " bytes"};
  }
  // libcurl does not fill the buffer for every error; the general text for the code then stands
  // in.
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Must precede the time-out check, or a body that stalls after a 200 would be reported as no
  // response in time.
  if (status != 0) return {HttpFailureKind::BodyRead, std::move(text)};
  if (code == CURLE_OPERATION_TIMEDOUT) return {HttpFailureKind::TimedOut, std::move(text)};
  return {HttpFailureKind::NoResponse, std::move(text)};
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_post(const HttpPost& post) {
  global_init();
  EasyHandle curl(curl_easy_init());
  HeaderList headers = request_headers(post.bearer_token);
  if (!curl || !headers) return std::unexpected(HttpFailure{HttpFailureKind::NoResponse, "out of memory"});
  BodySink sink{.cap = post.body_cap};
  // Zeroed so that an untouched buffer reads as empty in transfer_failure().
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(curl.get(), post, headers.get(), sink, error_buffer);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) return std::unexpected(transfer_failure(curl.get(), code, sink, error_buffer));
  // Checked on the whole body, as a character may be split between two chunks.
  if (!valid_utf8(sink.body)) {
    return std::unexpected(HttpFailure{HttpFailureKind::BodyRead, "response body is not valid UTF-8"});
  }
  HttpResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace ai::internal
