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

// What running a call gave: the result as text (JSON text comes back as that
// value, anything else as a JSON string), or the failure message (none:
// "Internal error").
using Outcome = std::expected<std::string, std::optional<std::string>>;

// Deepest nesting of arrays and objects accepted in a request body. A
// deeper body is answered as one that does not parse, which keeps the
// recursive JSON writer within a bounded stack.
inline constexpr int kMaxNesting = 128;

// Reads the envelope of `body` (valid UTF-8). Gives the response text at
// once for a parse error, an invalid request or a method of `fixed`, or
// else the call to run.
std::variant<std::string, Call> read(std::string_view body, std::span<const FixedAnswer> fixed);

// The response text for a call and what running it gave.
std::string answer(const Call& call, const Outcome& outcome);

}  // namespace jsonrpc
