// The /rpc body as the JSON-RPC layer takes it, against the real dispatcher
// and real stores on a scratch data directory.
//
// One input is up to eight request bodies separated by NUL bytes (a NUL can
// never stand in a JSON text, so nothing is lost), run in order against a
// data directory made fresh for the input: a later request can read what an
// earlier one stored, and every input replays alone. Bodies that are not
// UTF-8 are skipped, as the HTTP layer refuses them. transform_content is
// answered without calling the provider (it would wait and go to the net).
//
// Every answer must be compact JSON with sorted member names, carry
// "jsonrpc":"2.0", the request's id and exactly one of result and error,
// and use only the three error codes of the layer.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"
#include "jsonrpc/internal/raw_member.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "qschema/schema.hpp"
#include "quarn/store.hpp"
#include "voice_rpc/service_state.hpp"
#include "voice_rpc/voice_rpc.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/service_schema.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxRequests = 8;
constexpr std::size_t kMaxBody = 2097152;

[[noreturn]] void fail_setup(const std::string& what) {
  std::fprintf(stderr, "rpc_fuzz: %s\n", what.c_str());
  std::abort();
}

// A directory of its own under /dev/shm (fsync is free there) or the
// temporary directory, removed with everything in it when the process ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zorv-rpc-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_setup("cannot create a scratch directory in " + base.string());
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Built once per process: the scratch directory and the parsed built-in
// schema that every ServiceState gets a copy of.
struct Fixture {
  ScratchDir scratch;
  qschema::Schema schema;
  fs::path data_dir() const { return scratch.path() / "data"; }
};

const Fixture& fixture() {
  static const Fixture instance = [] {
    auto schema = qschema::parse_schema(zorv_voice::service_schema_text());
    if (!schema) fail_setup("built-in schema: " + schema.error().message());
    return Fixture{{}, std::move(*schema)};
  }();
  return instance;
}

// A ServiceState on an empty data directory, registered with its handler slot.
std::shared_ptr<voice_rpc::ServiceState> fresh_state() {
  const fs::path dir = fixture().data_dir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) fail_setup("cannot create " + dir.string() + ": " + ec.message());
  auto folders = quarn::Store<zorv_voice::Folder>::open(dir.string());
  if (!folders) fail_setup(folders.error().message());
  auto topics = quarn::Store<zorv_voice::Topic>::open(dir.string());
  if (!topics) fail_setup(topics.error().message());
  auto state =
      std::make_shared<voice_rpc::ServiceState>(dir, fixture().schema, std::move(*folders), std::move(*topics));
  voice_rpc::init_handlers(state);
  return state;
}

// The answer text of one body, as the service gives it.
std::string respond(const voice_rpc::ServiceState& state, std::string_view body) {
  auto read = voice_rpc::read(state, body);
  const auto* call = std::get_if<jsonrpc::Call>(&read);
  if (call == nullptr) return std::get<std::string>(std::move(read));
  if (call->method == "voiceservice.transform_content") {
    return jsonrpc::answer(*call, std::unexpected("transform_content is not called by the fuzzer"));
  }
  return jsonrpc::answer(*call, voice_rpc::dispatch(state, *call));
}

void check_error_member(const json& error, bool body_parsed) {
  if (!error.is_object() || error.size() != 2) std::abort();
  auto code = error.find("code");
  auto message = error.find("message");
  if (code == error.end() || message == error.end() || !code->is_number_integer() || !message->is_string()) {
    std::abort();
  }
  const auto value = code->get<std::int64_t>();
  if (value != -32700 && value != -32600 && value != -32603) std::abort();
  if (!body_parsed && value != -32700) std::abort();
}

// The answer text with its id's text as the JSON writer would write it.
std::string canonical_id(std::string answer_text, const json& answer) {
  const auto id = jsonrpc::internal::raw_member(answer_text, "id");
  if (!id || !answer.contains("id")) return answer_text;
  const std::string raw = "\"id\":" + *id;
  const std::size_t at = answer_text.find(raw);
  if (at == std::string::npos) std::abort();
  return answer_text.replace(at, raw.size(), "\"id\":" + answer["id"].dump());
}

void check_answer(std::string_view body, const std::string& answer_text) {
  const json answer = json::parse(answer_text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) std::abort();
  // Compact and sorted, numbers canonical, except the id, which goes back as
  // the text it arrived in.
  if (canonical_id(answer_text, answer) != answer.dump()) std::abort();
  auto version = answer.find("jsonrpc");
  if (version == answer.end() || *version != "2.0" || !answer.contains("id")) std::abort();
  const bool has_result = answer.contains("result");
  const bool has_error = answer.contains("error");
  if (has_result == has_error || answer.size() != 3) std::abort();

  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (has_error) check_error_member(answer["error"], !request.is_discarded());
  const bool unparsed = has_error && answer["error"]["code"] == -32700;
  if (unparsed) {
    if (!answer["id"].is_null()) std::abort();
    return;
  }
  const bool has_id = request.is_object() && request.contains("id");
  if (has_id ? answer["id"] != request["id"] : !answer["id"].is_null()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* key : {"GROQ_API_KEY", "OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "DEEPINFRA_API_KEY"}) {
    ::unsetenv(key);
  }
  ::setenv("ZORV_VOICE_DATA", fixture().data_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto state = fresh_state();
  for (std::size_t n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\0');
    const std::string_view body = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (body.size() > kMaxBody || !core::is_valid_utf8(body)) continue;
    check_answer(body, respond(*state, body));
  }
  return 0;
}
