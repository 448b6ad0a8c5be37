#include "jsonrpc/jsonrpc.hpp"

#include <algorithm>
#include <optional>

#include "jsonrpc/internal/raw_member.hpp"

namespace jsonrpc {
namespace {

using nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kInternalError = -32603;

// Compact, member names sorted (the default object keeps them so), non-ASCII
// as UTF-8; a stray invalid byte is replaced rather than failing the answer.
std::string write(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether the nesting of arrays and objects in `text` stays within the
// limit; strings are skipped so that brackets inside them do not count.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A raw NUL byte is never part of JSON text (control characters inside
// strings are escaped), but the reader takes it for the end of the input,
// so that "{...}" followed by NUL and anything else would pass as "{...}".
std::optional<json> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !nesting_within_limit(text)) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The success envelope, member names sorted: {"id":<id>,"jsonrpc":"2.0","result":<result>}.
constexpr std::string_view kBeforeId = "{\"id\":";
constexpr std::string_view kAfterId = ",\"jsonrpc\":\"2.0\",\"result\":";

std::string success_prefix(const std::string& id_text, std::size_t room_after) {
  std::string out;
  out.reserve(kBeforeId.size() + id_text.size() + kAfterId.size() + room_after);
  out += kBeforeId;
  out += id_text;
  out += kAfterId;
  return out;
}

std::string success(const std::string& id_text, const std::string& result_text) {
  std::string out = success_prefix(id_text, result_text.size() + 1);
  out += result_text;
  out += '}';
  return out;
}

// success() for a result that is already JSON, written around it in its own
// buffer when that has room for the envelope (as a large result written by
// the service has): the result is moved along, not copied again.
std::string success_around(const std::string& id_text, std::string result_text) {
  const std::size_t envelope = kBeforeId.size() + id_text.size() + kAfterId.size() + 1;
  if (result_text.capacity() - result_text.size() < envelope) return success(id_text, result_text);
  result_text.insert(0, success_prefix(id_text, 0));
  result_text += '}';
  return result_text;
}

std::string failure(const std::string& id_text, int code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  out += write(json(message));
  out += "},\"id\":";
  out += id_text;
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

std::string result_value(const std::string& result_text) {
  if (auto parsed = parse(result_text)) return write(*parsed);
  return write(json(result_text));
}

}  // namespace

std::variant<std::string, Call> read(std::string_view body, std::span<const FixedAnswer> fixed) {
  auto request = parse(body);
  if (!request) return failure("null", kParseError, "Parse error");

  std::string id_text = "null";
  if (request->is_object()) {
    // The id goes back as the text it arrived in, number form included.
    if (request->contains("id")) id_text = internal::raw_member(body, "id").value_or("null");
  }
  if (!request->is_object()) return failure(id_text, kInvalidRequest, "Invalid request: missing method");
  auto method = request->find("method");
  if (method == request->end() || !method->is_string()) {
    return failure(id_text, kInvalidRequest, "Invalid request: missing method");
  }
  const std::string& name = method->get_ref<const std::string&>();

  auto known = std::ranges::find(fixed, name, &FixedAnswer::method);
  if (known != fixed.end()) return success(id_text, std::string(known->result));

  Call call{name, std::move(id_text), json::object()};
  if (auto params = request->find("params"); params != request->end()) call.params = std::move(*params);
  return call;
}

std::string answer(const Call& call, Outcome outcome) {
  if (!outcome) return failure(call.id, kInternalError, outcome.error().value_or("Internal error"));
  if (outcome->json) return success_around(call.id, std::move(outcome->text));
  return success(call.id, result_value(outcome->text));
}

}  // namespace jsonrpc
