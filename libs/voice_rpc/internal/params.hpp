#pragma once
// Binding the named parameters of a call, in the order its method lists them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voice_rpc::internal {

enum class ParamKind {
  Text,    // a JSON string
  Object,  // a JSON string holding object text (the `obj` parameter)
  Size,    // a non-negative integer that fits 64 bits, without fraction or exponent
  Flag,    // a JSON boolean
};

struct ParamSpec {
  std::string_view name;
  ParamKind kind;
  bool optional = false;  // may be left out (or null): bound as std::monostate
};

using ParamValue = std::variant<std::string, std::uint64_t, bool, std::monostate>;

// The bound values in the order of `specs`, or the message naming the first
// parameter that is absent or of another type (an optional one only when it
// is present with another type).
std::expected<std::vector<ParamValue>, std::string> bind_params(const nlohmann::json& params,
                                                                std::span<const ParamSpec> specs);

}  // namespace voice_rpc::internal
