#pragma once
// The JSON-RPC 2.0 envelope, independent of any method: a request body is
// read into a call (or answered at once), and what a call gave is written
// back as the response text. Every response is compact JSON with member
// names sorted at every depth. Nothing here touches a file or the network.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace jsonrpc {

// A request that names a method to run.
struct Call {
  std::string method;
  std::string id;         // the JSON text of the request's id, e.g. 7, "abc", null
  nlohmann::json params;  // the request's params, or an empty object
};

// A method answered without running anything: `result` is its compact JSON
// result text.
struct FixedAnswer {
  std::string_view method;
  std::string_view result;
};

// What a call gave: its result as text. Plain text is read as JSON when it
// parses and otherwise becomes a JSON string; `json` marks text that is
// already compact JSON with sorted member names (written by the service
// itself), which the envelope splices in as it is, without reading it again.
struct Result {
  Result(std::string text, bool json = false) : text(std::move(text)), json(json) {}
  std::string text;
  bool json;
};

// What running a call gave: the result, or the failure message (none:
// "Internal error").
using Outcome = std::expected<Result, std::optional<std::string>>;

// Spare capacity that lets a large JSON result take its envelope without
// a copy, for ids of up to about 200 characters.
inline constexpr std::size_t kEnvelopeRoom = 256;

// Deepest nesting of arrays and objects accepted in a request body. A
// deeper body is answered as one that does not parse, which keeps the
// recursive JSON writer within a bounded stack.
inline constexpr int kMaxNesting = 128;

// Reads the envelope of `body` (valid UTF-8). Gives the response text at
// once for a parse error, an invalid request or a method of `fixed`, or
// else the call to run.
std::variant<std::string, Call> read(std::string_view body, std::span<const FixedAnswer> fixed);

// The response text for a call and what running it gave. A JSON result
// with spare capacity for the envelope (kEnvelopeRoom) is answered in its
// own buffer.
std::string answer(const Call& call, Outcome outcome);

}  // namespace jsonrpc
