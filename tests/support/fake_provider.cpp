/*
 * HTTP requests arriving on a loopback socket are turned into plain records and answered from a
 * queue of prepared replies. The accept loop spawns one coroutine per connection, and each request
 * passes through record, next_reply and response_for before the answer is written. The test's
 * thread and the server thread share the script, the default reply and the list of requests, so
 * these are touched under the mutex once the thread runs. The other functions build JSON reply
 * bodies, split a multipart upload back into its fields, wrap a body as gzip and swap environment
 * variables for a test's duration.
 */
#include "tests/support/fake_provider.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdlib>

namespace zorv_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
  // bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RecordedRequest record(const http::request<http::string_body>& request) {
  RecordedRequest out{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
  // Repeated headers stay as separate entries, and lower-casing the names lets header() compare
  // them exactly.
  for (const auto& field : request) out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  return out;
}

http::response<http::string_body> response_for(const FakeReply& reply, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  response.set(http::field::content_type, reply.content_type);
  if (reply.gzip) response.set(http::field::content_encoding, "gzip");
  response.body() = reply.gzip ? gzip_stored(reply.body) : reply.body;
  response.keep_alive(keep_alive);
  // Content-Length is worked out from the body, so this must come after the body is set; for a
  // gzip reply it counts the encoded bytes.
  response.prepare_payload();
  return response;
}

// Bitwise CRC-32 as gzip's trailer needs it, lowest bit first, starting from all ones and inverted
// at the end.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // 0u - (crc & 1u) is a mask without a branch: all ones when the low bit is 1, so the
    // polynomial is applied, and zero when it is 0, so only the shift remains.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low bytes of value, least significant first: 0x1234 with bytes = 2 gives 0x34, 0x12.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// The io_context, its acceptor and the thread that runs both. Sessions are
// coroutines owned by the io_context; stopping it drops them.
struct FakeProvider::Server {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so a client may connect before the thread runs. It needs io, which must stay declared above
  // it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  asio::awaitable<void> session(FakeProvider& owner, tcp::socket socket) {
    // The buffer outlives the loop's passes because a read may take in bytes of the next request
    // on the same connection.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      // A parser handles a single message, so every request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A client closing the connection also ends up here; returning destroys the socket with the
      // coroutine.
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      FakeReply reply = owner.next_reply(record(request));
      if (reply.delay.count() > 0) {
        // The wait suspends this session only; other connections are still served by the same
        // thread in the meantime.
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // The response is a local of the coroutine, so it stays alive until async_write has finished
      // with it.
      auto response = response_for(reply, request.keep_alive());
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop(FakeProvider& owner) {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(owner, std::move(socket)), asio::detached);
    }
  }
};

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

FakeProvider::FakeProvider() : default_reply_(completion("ok")), server_(std::make_unique<Server>()) {
  port_ = server_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts; io.run() with no work to do would return
  // at once and nothing would be served.
  asio::co_spawn(server_->io, server_->accept_loop(*this), asio::detached);
  server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeProvider::~FakeProvider() {
  server_->io.stop();
  // The thread uses the Server through a raw pointer and the sessions use this object, so it must
  // have ended before the members are destroyed.
  server_->thread.join();
}

std::string FakeProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeProvider::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeProvider::set_default(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// The request is recorded before the reply is chosen and before any delay, so a client holding its
// answer will find its request in requests(). With A and B pushed, the first two requests get A
// and B and the third gets the default, which is copied and never used up.
FakeReply FakeProvider::next_reply(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(request));
  if (script_.empty()) return default_reply_;
  FakeReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

std::string FakeProvider::completion_body(std::string_view message_members, std::string_view usage) {
  std::string body = R"({"id":"gen-1","object":"chat.completion","created":1767225600,"model":"fake-model",)";
  body += R"("choices":[{"index":0,"message":{"role":"assistant",)";
  // The text lands right after a comma, so it must hold at least one member for the body to be
  // valid JSON.
  body += message_members;
  body += R"(},"finish_reason":"stop"}])";
  if (!usage.empty()) body += std::string(",\"usage\":") + std::string(usage);
  body += "}";
  return body;
}

// Escapes quotes, backslashes and newlines by hand; other characters are copied unchanged, so
// content must hold no other control characters.
FakeReply FakeProvider::completion(std::string_view content) {
  std::string escaped;
  for (char c : content) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return FakeReply{.body = completion_body("\"content\":\"" + escaped + "\"")};
}

FakeReply FakeProvider::transcription(const std::vector<SegmentText>& segments, double duration) {
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The id is the segment's index, counted from 0. The duration below is the caller's number and
    // is not derived from the segments' times.
    list.push_back({{"id", i},
                    {"seek", 0},
                    {"start", segments[i].start},
                    {"end", segments[i].end},
                    {"text", segments[i].text},
                    {"avg_logprob", -0.2},
                    {"no_speech_prob", 0.01}});
    text += segments[i].text;
  }
  const nlohmann::json body = {{"task", "transcribe"}, {"language", "english"}, {"duration", duration},
                               {"text", text},         {"segments", list},      {"x_groq", {{"id", "req_1"}}}};
  return FakeReply{.body = body.dump()};
}

// Walks from delimiter to delimiter. Any malformed part, or a body that runs out before the
// closing delimiter, discards the parts already read, so a caller never sees half a form.
std::vector<FormField> form_fields(const RecordedRequest& request) {
  const std::string type = request.header("content-type");
  const std::size_t at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return {};
  std::string boundary = type.substr(at + 9);
  // A boundary may be quoted; the quotes are not part of the delimiter. This expects the boundary
  // to be the last parameter, as everything after "boundary=" is taken.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string_view body = request.body;
  std::vector<FormField> fields;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return fields;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    const std::string_view head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data.
    // An empty part is found too: next then equals head_end + 4 and the data has length 0.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return {};
    FormField field;
    field.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    auto quoted = [&](std::string_view key) {
      const std::size_t k = head.find(key);
      if (k == std::string_view::npos) return std::string();
      const std::size_t start = k + key.size();
      return std::string(head.substr(start, head.find('"', start) - start));
    };
    // The leading "; " keeps this from matching inside "; filename=", which would otherwise yield
    // the file's name for a part.
    field.name = quoted("; name=\"");
    field.filename = quoted("; filename=\"");
    for (std::size_t line = 0; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      if (end == std::string_view::npos) end = head.size();
      const std::string text = lower(head.substr(line, end - line));
      if (text.starts_with("content-type:")) {
        // 13 is the length of "content-type:". The value is cut from head, not from the
        // lower-cased copy, so its case is kept.
        field.content_type = std::string(head.substr(line + 13, end - line - 13));
        while (!field.content_type.empty() && field.content_type.front() == ' ') field.content_type.erase(0, 1);
      }
      line = end + 2;
    }
    fields.push_back(std::move(field));
    // Skips the line break only, leaving pos on the delimiter that the loop's start steps over.
    pos = next + 2;
  }
  return {};
}

// The pointer refers into fields, so the vector must outlive its use and stay unchanged.
const FormField* find_field(const std::vector<FormField>& fields, std::string_view name) {
  for (const FormField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

ProviderEnv::ProviderEnv(std::vector<std::pair<std::string, std::string>> values) {
  static constexpr std::array<const char*, 10> kNames{
      "GROQ_API_KEY",          "OPENROUTER_API_KEY",       "SAMBANOVA_API_KEY",       "DEEPINFRA_API_KEY",
      "ZORV_GROQ_BASE_URL",    "ZORV_OPENROUTER_BASE_URL", "ZORV_SAMBANOVA_BASE_URL", "ZORV_DEEPINFRA_BASE_URL",
      "ZORV_WHISPER_BASE_URL", "ZORV_WHISPER_MODEL"};
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    // The value is copied before unsetenv can invalidate getenv's pointer. nullopt marks a
    // variable that was not set, as opposed to one set to an empty string, so the destructor can
    // unset it again.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  // Only the ten names above are restored later, so values should name no others. If a name is
  // given twice, the last value wins.
  for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

ProviderEnv::~ProviderEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string gzip_stored(std::string_view body) {
  // The length is given explicitly because the header contains zero bytes, which would end a C
  // string early.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t offset = 0;
  // The body is tested after the first pass, so an empty one still gets its final block, of length
  // 0.
  do {
    // A stored block's length field has 16 bits. A body of 70000 bytes becomes a block of 65535
    // and a last one of 4465.
    std::size_t length = std::min<std::size_t>(body.size() - offset, 65535);
    bool last = offset + length == body.size();
    out += static_cast<char>(last ? 1 : 0);
    put_le(out, static_cast<std::uint32_t>(length), 2);
    // The format repeats the length with its bits inverted, as a check for the decoder.
    put_le(out, static_cast<std::uint32_t>(~length & 0xffff), 2);
    out.append(body.substr(offset, length));
    offset += length;
  } while (offset < body.size());
  put_le(out, crc32(body), 4);
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  return out;
}

}  // namespace zorv_test
