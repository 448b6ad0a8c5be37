#include "ai/internal/http_post.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/internal/redact.hpp"

#include "core/log/log.hpp"
#include "core/utf8.hpp"

namespace ai::internal {

namespace {

// libcurl and the TLS, Kerberos and LDAP libraries it pulls in hold
// several MiB of resident memory, which a process that never calls a
// provider should not pay for. The library is loaded on the first exchange
// and stays loaded for the life of the process.
constexpr const char* kLibcurl = "libcurl.so.4";

struct Libcurl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
};

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename Fn>
bool bind(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

// Loads libcurl and sets up its process-wide state, once; the error text
// when that failed.
const std::expected<Libcurl, std::string>& libcurl() {
  static const std::expected<Libcurl, std::string> loaded = []() -> std::expected<Libcurl, std::string> {
    void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::unexpected(std::string("cannot load ") + kLibcurl + ": " + dl_error_text());
    Libcurl api;
    bool bound =
        bind(library, "curl_global_init", api.global_init) && bind(library, "curl_easy_init", api.easy_init) &&
        bind(library, "curl_easy_setopt", api.easy_setopt) && bind(library, "curl_easy_perform", api.easy_perform) &&
        bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
        bind(library, "curl_easy_strerror", api.easy_strerror) &&
        bind(library, "curl_easy_cleanup", api.easy_cleanup) && bind(library, "curl_slist_append", api.slist_append) &&
        bind(library, "curl_slist_free_all", api.slist_free_all) && bind(library, "curl_mime_init", api.mime_init) &&
        bind(library, "curl_mime_free", api.mime_free) && bind(library, "curl_mime_addpart", api.mime_addpart) &&
        bind(library, "curl_mime_name", api.mime_name) && bind(library, "curl_mime_data", api.mime_data) &&
        bind(library, "curl_mime_filename", api.mime_filename) && bind(library, "curl_mime_type", api.mime_type);
    if (!bound) return std::unexpected(std::string(kLibcurl) + " lacks a function: " + dl_error_text());
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(std::string("cannot initialise ") + kLibcurl);
    }
    return api;
  }();
  return loaded;
}

struct EasyDeleter {
  const Libcurl* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
struct ListDeleter {
  const Libcurl* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
struct MimeDeleter {
  const Libcurl* api;
  void operator()(curl_mime* mime) const { api->mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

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
  if (sink->body.size() + bytes > sink->cap) {
    sink->over_cap = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

constexpr std::array<const char*, 6> kProxyVariables{"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                     "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What must never reach a log line or an error text: the API key and the
// user-info of every proxy variable.
std::vector<std::string> secrets_of(const HttpPost& post) {
  std::vector<std::string> secrets{post.bearer_token};
  for (const char* name : kProxyVariables) {
    const char* value = env_value(name);
    if (value == nullptr) continue;
    const std::string_view user_info = url_user_info(value);
    secrets.emplace_back(user_info);
    // The password alone as well, should a line show it apart from the user.
    if (const std::size_t colon = user_info.find(':'); colon != std::string_view::npos) {
      secrets.emplace_back(user_info.substr(colon + 1));
    }
  }
  return secrets;
}

// CURLOPT_DEBUGFUNCTION: libcurl's own diagnostics go to the facility under
// the target "curl", every credential in them redacted; payload bytes
// (bodies, TLS records) are not logged.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  const auto& secrets = *static_cast<const std::vector<std::string>*>(user);
  switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
      core::log::library_event("curl", core::log::Level::debug,
                               redact_credentials(std::string_view(data, size), secrets));
      break;
    default: break;
  }
  return 0;
}

// libcurl takes the proxy of an http:// URL from lower-case http_proxy only
// (upper-case HTTP_PROXY is left out there, a rule meant for CGI programs);
// this client honours either. NO_PROXY still applies to a proxy set here.
void proxy_from_upper_case(const Libcurl& api, CURL* curl, const std::string& url) {
  if (!url.starts_with("http://") || env_value("http_proxy") != nullptr) return;
  if (const char* proxy = env_value("HTTP_PROXY")) api.easy_setopt(curl, CURLOPT_PROXY, proxy);
}

// The authorization header (when there is a token), the JSON content type
// (a form's type, with its boundary, is libcurl's to write) and no
// "Expect: 100-continue" wait.
HeaderList request_headers(const Libcurl& api, const std::string& token, bool json) {
  curl_slist* list = nullptr;
  std::vector<std::string> lines;
  if (!token.empty()) lines.push_back("authorization: Bearer " + token);
  if (json) lines.emplace_back("content-type: application/json");
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* next = api.slist_append(list, line.c_str());
    if (next == nullptr) {
      api.slist_free_all(list);
      return HeaderList(nullptr, ListDeleter{&api});
    }
    list = next;
  }
  return HeaderList(list, ListDeleter{&api});
}

// The form as libcurl's mime structure; null when it could not be made.
Mime form_body(const Libcurl& api, CURL* curl, const std::vector<FormPart>& form) {
  Mime mime(api.mime_init(curl), MimeDeleter{&api});
  if (!mime) return mime;
  for (const FormPart& part : form) {
    curl_mimepart* field = api.mime_addpart(mime.get());
    if (field == nullptr || api.mime_name(field, part.name.c_str()) != CURLE_OK ||
        api.mime_data(field, part.data.data(), part.data.size()) != CURLE_OK) {
      return Mime(nullptr, MimeDeleter{&api});
    }
    if (!part.filename.empty() && (api.mime_filename(field, part.filename.c_str()) != CURLE_OK ||
                                   api.mime_type(field, part.content_type.c_str()) != CURLE_OK)) {
      return Mime(nullptr, MimeDeleter{&api});
    }
  }
  return mime;
}

// CURLOPT_XFERINFOFUNCTION: a non-zero answer stops the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

void configure(const Libcurl& api, CURL* curl, const HttpPost& post, curl_slist* headers, curl_mime* mime,
               BodySink& sink, char* error_buffer, const std::vector<std::string>& secrets) {
  api.easy_setopt(curl, CURLOPT_URL, post.url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  constexpr std::uint64_t kMaxSecs = 1'000'000'000;  // about 31 years: no limit in practice
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(post.timeout_secs, kMaxSecs) * 1000));
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (mime != nullptr) {
    api.easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else {
    api.easy_setopt(curl, CURLOPT_POST, 1L);
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, post.json_body.data());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.json_body.size()));
  }
  if (post.cancel != nullptr) {
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, post.cancel);
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  api.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  proxy_from_upper_case(api, curl, post.url);
  if (core::log::enabled("curl", core::log::Level::debug)) {
    api.easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
    api.easy_setopt(curl, CURLOPT_DEBUGDATA, &secrets);
    api.easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
}

// Once a status line has arrived the exchange has a response, so any later
// failure (time-out included) is a failure to read its body.
HttpFailure transfer_failure(const Libcurl& api, CURL* curl, CURLcode code, const BodySink& sink,
                             const char* error_buffer, const std::atomic<bool>* cancel) {
  if (code == CURLE_ABORTED_BY_CALLBACK && cancel != nullptr && cancel->load()) {
    return {HttpFailure::Kind::Cancelled, "cancelled"};
  }
  if (sink.over_cap) {
    return {HttpFailure::Kind::BodyRead, "response body is larger than " + std::to_string(sink.cap) + " bytes"};
  }
  std::string text = error_buffer[0] != '\0' ? error_buffer : api.easy_strerror(code);
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) return {HttpFailure::Kind::BodyRead, std::move(text)};
  if (code == CURLE_OPERATION_TIMEDOUT) return {HttpFailure::Kind::TimedOut, std::move(text)};
  return {HttpFailure::Kind::NoResponse, std::move(text)};
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_post(const HttpPost& post) {
  const auto& loaded = libcurl();
  if (!loaded) return std::unexpected(HttpFailure{HttpFailure::Kind::NoResponse, loaded.error()});
  const Libcurl& api = *loaded;
  EasyHandle curl(api.easy_init(), EasyDeleter{&api});
  HeaderList headers = request_headers(api, post.bearer_token, post.form.empty());
  if (!curl || !headers) return std::unexpected(HttpFailure{HttpFailure::Kind::NoResponse, "out of memory"});
  Mime mime(nullptr, MimeDeleter{&api});
  if (!post.form.empty()) {
    mime = form_body(api, curl.get(), post.form);
    if (!mime) return std::unexpected(HttpFailure{HttpFailure::Kind::NoResponse, "out of memory"});
  }
  BodySink sink{.cap = post.body_cap};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::vector<std::string> secrets = secrets_of(post);
  configure(api, curl.get(), post, headers.get(), mime.get(), sink, error_buffer, secrets);
  CURLcode code = api.easy_perform(curl.get());
  if (code != CURLE_OK) {
    HttpFailure failure = transfer_failure(api, curl.get(), code, sink, error_buffer, post.cancel);
    failure.detail = redact_credentials(failure.detail, secrets);
    return std::unexpected(std::move(failure));
  }
  if (!core::is_valid_utf8(sink.body)) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::BodyRead, "response body is not valid UTF-8"});
  }
  HttpResponse response;
  api.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace ai::internal
