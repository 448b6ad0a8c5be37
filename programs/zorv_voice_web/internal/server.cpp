#include "zorv_voice_web/internal/server.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>

#include "core/audio_format.hpp"
#include "core/sys_error.hpp"
#include "zorv_voice_web/internal/assets.hpp"
#include "zorv_voice_web/internal/guard.hpp"
#include "zorv_voice_web/internal/service_client.hpp"
#include "zorv_voice_web/internal/storage.hpp"
#include "zorv_voice_web/internal/subtree.hpp"
#include "zorv_voice_web/internal/token.hpp"

namespace zorv_voice_web::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kHeaderLimit = 16 << 10;
constexpr std::uint64_t kRpcBodyLimit = 2 << 20;  // as the service takes
constexpr std::uint64_t kTransformLimit = 8 << 20;
constexpr std::uint64_t kAudioPart = 8 << 20;
constexpr int kUploadsAtOnce = 2;
// A call to the service: a transform waits on its provider, a search of a
// large tree takes a moment; none takes longer.
constexpr std::chrono::seconds kServiceTimeout{600};
// What is read of a closing connection, at most.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 << 20;
// A connection that sends nothing between requests.
constexpr std::chrono::seconds kIdleTimeout{120};

// The Content-Security-Policy of every answer: only the page's own files,
// its calls to itself and its own recordings (and blob: ones just made); no
// inline script or style, no frames, no form posts.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self' blob:; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

struct App {
  Options options;
  std::string token;
  std::set<std::string, std::less<>> hosts;
  std::map<std::string, Asset, std::less<>> assets;
  mutable std::atomic<int> uploads{0};
};

Response reply(unsigned version, http::status status, std::string body, std::string_view type) {
  Response response{status, version};
  response.set(http::field::content_type, type);
  response.set("Content-Security-Policy", kPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Cross-Origin-Opener-Policy", "same-origin");
  response.set("Cross-Origin-Resource-Policy", "same-origin");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response text(unsigned version, http::status status, std::string body) {
  return reply(version, status, std::move(body) + "\n", "text/plain; charset=utf-8");
}

// A JSON-RPC error answer of the companion's own (the call was refused, or
// the service could not be asked), for the page to show as it shows the
// service's.
Response rpc_failure(unsigned version, http::status status, const std::string& message) {
  const json body = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32000}, {"message", message}}}};
  return reply(version, status, body.dump(), "application/json");
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The port in an accepted Host value (its last ':'-separated part).
std::uint16_t host_port(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  return static_cast<std::uint16_t>(std::atoi(std::string(host.substr(colon + 1)).c_str()));
}

// The result of a service answer that carried one; nothing for an error
// answer or a body that is not an envelope, with the message to show.
Result<json> result_of(const Result<ServiceAnswer>& answer) {
  if (!answer) return std::unexpected(answer.error());
  json envelope = json::parse(answer->body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    return std::unexpected(WebError{WebError::Kind::Service, "the answer is not JSON"});
  }
  if (envelope.contains("error")) {
    return std::unexpected(WebError{WebError::Kind::Service, envelope["error"].value("message", "failed")});
  }
  return envelope.value("result", json());
}

std::string envelope(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "voiceservice." + method}, {"params", params}}.dump();
}

std::string audio_path_call(const std::string& sid) { return envelope("get_audio_path", {{"topic_sid", sid}}); }

std::string register_call(const std::string& sid, const std::string& name, const std::string& format,
                          std::size_t size) {
  return envelope("register_audio", {{"topic_sid", sid}, {"filename", name}, {"format", format}, {"size", size}});
}

std::string list_children_call(const std::string& path) { return envelope("list_children", {{"path", path}}); }

// The data directory, from the audio directory the service names for a
// topic (<data>/audio/<sid>).
asio::awaitable<Result<std::filesystem::path>> data_dir_of(const App& app, const std::string& sid) {
  // Built before the co_await: g++ 12 miscompiles braced lists of string
  // literals inside one.
  std::string call = audio_path_call(sid);
  auto answer = co_await call_service(app.options.socket, std::move(call), kServiceTimeout);
  auto path = result_of(answer);
  if (!path) co_return std::unexpected(path.error());
  if (!path->is_string()) co_return std::unexpected(WebError{WebError::Kind::Service, "no audio path"});
  co_return std::filesystem::path(path->get<std::string>()).parent_path().parent_path();
}

std::string audio_type(std::string_view format) {
  if (format == "webm") return "audio/webm";
  if (format == "ogg") return "audio/ogg";
  if (format == "wav") return "audio/wav";
  if (format == "m4a") return "audio/mp4";
  if (format == "mp3") return "audio/mpeg";
  if (format == "aac") return "audio/aac";
  if (format == "flac") return "audio/flac";
  return "application/octet-stream";
}

// POST /rpc: one JSON-RPC call of a method the page uses, passed on.
asio::awaitable<Response> forward_call(const App& app, const http::request<http::string_body>& request) {
  const unsigned version = request.version();
  const json call = json::parse(request.body(), nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    co_return rpc_failure(version, http::status::bad_request, "not one JSON-RPC call");
  }
  std::string method = lower(call["method"].get<std::string>());
  if (method.starts_with("voiceservice.")) method.erase(0, 13);
  if (method != "rpc.discover" && !page_methods().contains(method)) {
    co_return rpc_failure(version, http::status::forbidden, "method not available to the page");
  }
  auto answer = co_await call_service(app.options.socket, request.body(), kServiceTimeout);
  if (!answer) co_return rpc_failure(version, http::status::bad_gateway, answer.error().message());
  if (answer->status != 200) co_return rpc_failure(version, http::status::bad_gateway, "the service refused the call");
  co_return reply(version, http::status::ok, std::move(answer->body), "application/json");
}

// POST /upload?topic=SID&name=NAME: a recording stored in the topic's audio
// directory and registered; the answer is register_audio's.
asio::awaitable<Response> store_upload(const App& app, const http::request<http::string_body>& request) {
  const unsigned version = request.version();
  const auto sid = query_value(request.target(), "topic");
  const auto name = query_value(request.target(), "name");
  if (!sid || !name || !is_sid(*sid) || !is_plain_file_name(*name)) {
    co_return rpc_failure(version, http::status::bad_request, "a topic sid and a plain file name are needed");
  }
  const std::string_view bytes = request.body();
  const auto format = core::sniff_audio_format(bytes.substr(0, core::kAudioSniffBytes));
  if (!format) co_return rpc_failure(version, http::status::unsupported_media_type, "not a recording");
  auto data = co_await data_dir_of(app, *sid);
  if (!data) co_return rpc_failure(version, http::status::bad_gateway, data.error().message());
  if (auto stored = store_recording(*data, *sid, *name, bytes); !stored) {
    const bool exists = stored.error().detail.ends_with(": exists");
    co_return rpc_failure(version, exists ? http::status::conflict : http::status::internal_server_error,
                          stored.error().message());
  }
  std::string call = register_call(*sid, *name, *format, bytes.size());
  auto answer = co_await call_service(app.options.socket, std::move(call), kServiceTimeout);
  if (!answer) co_return rpc_failure(version, http::status::bad_gateway, answer.error().message());
  co_return reply(version, http::status::ok, std::move(answer->body), "application/json");
}

// GET /audio?topic=SID&name=NAME and GET /transform?topic=SID&name=FILE: a
// topic's file, read below the data directory. A recording is sent in parts
// of at most kAudioPart bytes when the player asks for a range (which it
// does to seek), else whole up to the upload limit.
asio::awaitable<Response> topic_file(const App& app, const http::request<http::empty_body>& request,
                                     std::string_view kind) {
  const unsigned version = request.version();
  const auto sid = query_value(request.target(), "topic");
  const auto name = query_value(request.target(), "name");
  if (!sid || !name || !is_sid(*sid) || !is_plain_file_name(*name)) {
    co_return text(version, http::status::bad_request, "a topic sid and a plain file name are needed");
  }
  auto data = co_await data_dir_of(app, *sid);
  if (!data) co_return text(version, http::status::bad_gateway, data.error().message());
  if (kind == "transform") {
    auto bytes = read_below(*data, "transforms/" + *sid + "/" + *name, kTransformLimit);
    if (!bytes) co_return text(version, http::status::not_found, bytes.error().message());
    co_return reply(version, http::status::ok, std::move(*bytes), "text/plain; charset=utf-8");
  }
  const std::string relative = "audio/" + *sid + "/" + *name;
  auto file = open_below(*data, relative);
  if (!file) co_return text(version, http::status::not_found, file.error().message());
  const std::string type = audio_type(core::audio_format_of_name(*name).value_or(""));
  const auto range = byte_range(request[http::field::range], file->size, kAudioPart);
  if (!range && file->size > app.options.upload_limit) {
    co_return text(version, http::status::payload_too_large, "too large to send whole; ask for a range");
  }
  if (range && range->first >= file->size) {
    Response refused = text(version, http::status::range_not_satisfiable, "beyond the end");
    refused.set(http::field::content_range, "bytes */" + std::to_string(file->size));
    co_return refused;
  }
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t length = range ? range->last - range->first + 1 : file->size;
  auto bytes = read_at(*file, relative, first, length);
  if (!bytes) co_return text(version, http::status::internal_server_error, bytes.error().message());
  const std::uint64_t got = bytes->size();
  Response response = reply(version, range ? http::status::partial_content : http::status::ok, std::move(*bytes), type);
  response.set(http::field::accept_ranges, "bytes");
  if (range) {
    response.set(http::field::content_range, "bytes " + std::to_string(first) + "-" + std::to_string(first + got - 1) +
                                                 "/" + std::to_string(file->size));
  }
  co_return response;
}

// GET /tree?path=P: the folders and topics directly in P with only what the
// tree shows (sid, name, parent_path), so that a large folder's listing
// does not carry every topic's text to the page.
asio::awaitable<Response> tree_listing(const App& app, const http::request<http::empty_body>& request) {
  const unsigned version = request.version();
  const auto path = query_value(request.target(), "path");
  if (!path) co_return rpc_failure(version, http::status::bad_request, "a path is needed");
  std::string call = list_children_call(*path);
  auto answer = co_await call_service(app.options.socket, std::move(call), kServiceTimeout);
  auto result = result_of(answer);
  if (!result) co_return rpc_failure(version, http::status::bad_gateway, result.error().message());
  json slim = json::object();
  for (const char* kind : {"folders", "topics"}) {
    json& list = slim[kind] = json::array();
    for (const json& record : result->value(kind, json::array())) {
      list.push_back({{"sid", record.value("sid", "")},
                      {"name", record.value("name", "")},
                      {"parent_path", record.value("parent_path", "")}});
    }
  }
  slim["missing_folders"] = result->value("missing_folders", json::array());
  co_return reply(version, http::status::ok, slim.dump(), "application/json");
}

std::string whole_tree_call(const std::string& method) { return envelope(method, json::object()); }

// GET /subtree?path=P: what deleting the folder P removes (folders below
// it, topics, recordings), for the page's confirmation.
asio::awaitable<Response> subtree_count(const App& app, const http::request<http::empty_body>& request) {
  const unsigned version = request.version();
  const auto path = query_value(request.target(), "path");
  if (!path || path->empty()) co_return rpc_failure(version, http::status::bad_request, "a folder path is needed");
  std::string folders_call = whole_tree_call("list_all_folders");
  auto folders = result_of(co_await call_service(app.options.socket, std::move(folders_call), kServiceTimeout));
  if (!folders) co_return rpc_failure(version, http::status::bad_gateway, folders.error().message());
  std::string topics_call = whole_tree_call("list_all_topics");
  auto topics = result_of(co_await call_service(app.options.socket, std::move(topics_call), kServiceTimeout));
  if (!topics) co_return rpc_failure(version, http::status::bad_gateway, topics.error().message());
  const SubtreeCount count = count_subtree(*folders, *topics, *path);
  const json body = {{"folders", count.folders}, {"topics", count.topics}, {"audio_files", count.audio_files}};
  co_return reply(version, http::status::ok, body.dump(), "application/json");
}

// Reads the body of an accepted header: each read must make progress
// within the stall timeout and the whole body arrive within `total`. An
// empty optional when the body did not come (the connection is then
// closed); a response when it is refused.
struct BodyRead {
  std::optional<http::request<http::string_body>> request;
  std::optional<Response> refusal;
};

asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head, std::uint64_t limit,
                                    std::chrono::seconds stall, std::chrono::seconds total) {
  const unsigned version = head.get().version();
  if (head.content_length() && *head.content_length() > limit) {
    co_return BodyRead{std::nullopt, text(version, http::status::payload_too_large, "too large")};
  }
  if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    if (auto [error, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable)); error) {
      co_return BodyRead{};
    }
  }
  http::request_parser<http::string_body> parser{std::move(head)};
  parser.body_limit(limit);
  const auto deadline = std::chrono::steady_clock::now() + total;
  while (!parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return BodyRead{};
    stream.expires_after(std::min(stall, left));
    auto [error, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (error == http::error::body_limit) {
      co_return BodyRead{std::nullopt, text(version, http::status::payload_too_large, "too large")};
    }
    if (error) co_return BodyRead{};
  }
  co_return BodyRead{parser.release(), std::nullopt};
}

// Decrements the count of uploads under way when it goes.
struct UploadSlot {
  std::atomic<int>& count;
  bool held = false;
  explicit UploadSlot(std::atomic<int>& c) : count(c) { held = count.fetch_add(1) < kUploadsAtOnce; }
  ~UploadSlot() { count.fetch_sub(1); }
};

// One request whose header was read: the checks, then its route. `close`
// is set when the connection must not carry another request.
asio::awaitable<std::optional<Response>> handle(const App& app, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<http::empty_body>& head, bool& close) {
  const auto& header = head.get();
  const unsigned version = header.version();
  const std::string_view host = header[http::field::host];
  if (!app.hosts.contains(lower(host))) {
    close = true;
    co_return text(version, http::status::misdirected_request, "unknown host");
  }
  const std::string_view target = header.target();
  const std::string_view path = target_path(target);
  const std::string cookie = cookie_name(host_port(host));
  const bool get = header.method() == http::verb::get || header.method() == http::verb::head;
  // A body nobody reads would be taken for the next request.
  if (get && !head.is_done()) close = true;

  // The address with the token sets the cookie and sends the browser on
  // without it, so that the token leaves the address bar and history.
  if (get && path == "/" && query_value(target, "token")) {
    close = true;
    if (!same_token(*query_value(target, "token"), app.token)) {
      co_return text(version, http::status::unauthorized, "wrong token");
    }
    Response response = text(version, http::status::see_other, "to the page");
    response.set(http::field::location, "/");
    response.set(http::field::set_cookie, cookie + "=" + app.token + "; Path=/; HttpOnly; SameSite=Strict");
    co_return response;
  }
  const auto given = cookie_value(header[http::field::cookie], cookie);
  if (!given || !same_token(*given, app.token)) {
    close = true;
    co_return text(version, http::status::unauthorized,
                   "no access: open the address that zorv_voice_web --print-url shows");
  }

  // Another site's page (another port of this host is the same site, so the
  // cookie comes along) may link to the page but not load from it; the
  // browser says where a request comes from.
  const std::string_view site = header["Sec-Fetch-Site"];
  if ((site == "cross-site" || site == "same-site") && header["Sec-Fetch-Mode"] != "navigate") {
    close = true;
    co_return text(version, http::status::forbidden, "cross-site request refused");
  }
  if (get) {
    if (path == "/audio" || path == "/transform") {
      co_return co_await topic_file(app, head.get(), path.substr(1));
    }
    if (path == "/tree") co_return co_await tree_listing(app, head.get());
    if (path == "/subtree") co_return co_await subtree_count(app, head.get());
    const auto asset = app.assets.find(path);
    if (asset == app.assets.end()) co_return text(version, http::status::not_found, "not found");
    Response response = reply(version, http::status::ok, asset->second.bytes, asset->second.content_type);
    if (header.method() == http::verb::head) response.body().clear();
    co_return response;
  }
  if (header.method() != http::verb::post || (path != "/rpc" && path != "/upload")) {
    close = true;
    co_return text(version, http::status::method_not_allowed, "not allowed");
  }
  // A state-changing request comes from this page or not at all.
  if (!same_origin(header[http::field::origin], host)) {
    close = true;
    co_return text(version, http::status::forbidden, "cross-origin request refused");
  }
  const bool upload = path == "/upload";
  const std::string_view type = header[http::field::content_type];
  if (!upload && !lower(type).starts_with("application/json")) {
    close = true;
    co_return text(version, http::status::unsupported_media_type, "JSON only");
  }
  std::optional<UploadSlot> slot;
  if (upload) slot.emplace(app.uploads);
  if (upload && !slot->held) {
    close = true;
    co_return text(version, http::status::service_unavailable, "too many uploads at once");
  }
  const std::uint64_t limit = upload ? app.options.upload_limit : kRpcBodyLimit;
  const auto total = upload ? app.options.upload_time : app.options.stall_timeout;
  BodyRead body = co_await read_body(stream, buffer, head, limit, app.options.stall_timeout, total);
  if (body.refusal) {
    close = true;
    co_return std::move(body.refusal);
  }
  if (!body.request) {
    close = true;
    co_return std::nullopt;
  }
  stream.expires_never();
  if (upload) co_return co_await store_upload(app, *body.request);
  co_return co_await forward_call(app, *body.request);
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const App> app) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The body's bound depends on the route; it is set once the route is known.
    head.body_limit(boost::none);
    // Waiting for a request's first byte may last while the page is open;
    // its header must then come within the stall timeout.
    stream.expires_after(kIdleTimeout);
    if (buffer.size() == 0) {
      auto [error, n] =
          co_await stream.async_read_some(buffer.prepare(kHeaderLimit), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      buffer.commit(n);
    }
    stream.expires_after(app->options.stall_timeout);
    auto [error, n] = co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    if (error) break;
    bool close = !head.keep_alive();
    std::optional<Response> response = co_await handle(*app, stream, buffer, head, close);
    if (!response) break;
    response->keep_alive(!close);
    stream.expires_after(app->options.stall_timeout);
    auto [write_error, written] = co_await http::async_write(stream, *response, asio::as_tuple(asio::use_awaitable));
    if (write_error || close) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // A refused request's body may still be coming: read a little of it
  // before closing, so that the close does not reset the connection before
  // the client has read the answer.
  std::size_t drained = 0;
  std::array<char, 16 << 10> sink;
  stream.expires_after(kLingerTime);
  while (drained < kLingerBytes) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += n;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const App> app) {
  for (;;) {
    // Each connection on a strand of its own: its stream's timer and its
    // reads never run at once on the two threads.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [error] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), app), asio::detached);
  }
}

Endpoint endpoint_of(const tcp::endpoint& bound) {
  std::string address = bound.address().to_string();
  return {address, bound.port()};
}

}  // namespace

const std::set<std::string, std::less<>>& page_methods() {
  static const std::set<std::string, std::less<>> methods = {
      "list_children",    "get_by_path",          "get_by_sid",           "list_all_folders",  "create_topic",
      "create_folder",    "rename_topic",         "rename_folder",        "move_topic",        "move_folder",
      "delete_topic",     "delete_folder",        "save_content",         "transform_content", "delete_audio",
      "transcribe_audio", "transcription_status", "cancel_transcription", "get_transcript",    "search"};
  return methods;
}

Result<Listeners> open_listeners(asio::io_context& io, const Options& options) {
  Listeners listeners;
  const int passed = ::sd_listen_fds(1);
  if (passed < 0)
    return std::unexpected(WebError{WebError::Kind::Listen, "systemd's sockets: " + core::errno_text(-passed)});
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
    if (::sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
      return std::unexpected(WebError{WebError::Kind::Listen, "a socket systemd passed is not a listening TCP socket"});
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    tcp::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error) return std::unexpected(WebError{WebError::Kind::Listen, error.message()});
    listeners.endpoints.push_back(endpoint_of(acceptor.local_endpoint()));
    listeners.acceptors.push_back(std::move(acceptor));
  }
  if (passed > 0) return listeners;
  for (const Endpoint& wanted : options.listen) {
    tcp::acceptor acceptor(io);
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(wanted.address), wanted.port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    const bool last_chance = listeners.endpoints.empty() && &wanted == &options.listen.back();
    if (error && (options.listen_given || last_chance)) {
      return std::unexpected(WebError{WebError::Kind::Listen, wanted.authority() + ": " + error.message()});
    }
    if (error) {
      std::fprintf(stderr, "zorv_voice_web: not listening on %s: %s\n", wanted.authority().c_str(),
                   error.message().c_str());
      continue;
    }
    listeners.endpoints.push_back(endpoint_of(acceptor.local_endpoint()));
    listeners.acceptors.push_back(std::move(acceptor));
  }
  return listeners;
}

void serve(asio::io_context& io, Listeners& listeners, const Options& options, std::string token) {
  auto app = std::make_shared<App>();
  app->options = options;
  app->token = std::move(token);
  for (const Endpoint& endpoint : listeners.endpoints) {
    for (const std::string& name : host_names(endpoint)) app->hosts.insert(name);
  }
  app->assets = load_assets();
  for (tcp::acceptor& acceptor : listeners.acceptors) {
    asio::co_spawn(io, accept_loop(acceptor, app), asio::detached);
  }
}

}  // namespace zorv_voice_web::internal
