#include "voice_rpc/internal/params.hpp"

namespace voice_rpc::internal {
namespace {

// How a parameter of the kind is written, for the text of a wrong one.
const char* expected_form(ParamKind kind) {
  switch (kind) {
    case ParamKind::Size: return " (a non-negative integer)";
    case ParamKind::Flag: return " (true or false)";
    case ParamKind::Text:
    case ParamKind::Object: break;
  }
  return " (a string)";
}

}  // namespace

std::expected<std::vector<ParamValue>, std::string> bind_params(const nlohmann::json& params,
                                                                std::span<const ParamSpec> specs) {
  std::vector<ParamValue> values;
  values.reserve(specs.size());
  for (const ParamSpec& spec : specs) {
    const nlohmann::json* found = nullptr;
    if (params.is_object()) {
      if (auto it = params.find(spec.name); it != params.end()) found = &*it;
    }
    // nlohmann reads every non-negative integer literal as unsigned; a
    // fraction, an exponent or a value past 64 bits makes it a float.
    if (spec.optional && (found == nullptr || found->is_null())) {
      values.emplace_back(std::monostate{});
    } else if (spec.kind == ParamKind::Size && found != nullptr && found->is_number_unsigned()) {
      values.emplace_back(found->get<std::uint64_t>());
    } else if (spec.kind == ParamKind::Flag && found != nullptr && found->is_boolean()) {
      values.emplace_back(found->get<bool>());
    } else if ((spec.kind == ParamKind::Text || spec.kind == ParamKind::Object) && found != nullptr &&
               found->is_string()) {
      values.emplace_back(found->get<std::string>());
    } else if (spec.optional) {
      return std::unexpected("Invalid parameter: " + std::string(spec.name) + expected_form(spec.kind));
    } else if (spec.kind == ParamKind::Object) {
      return std::unexpected("Missing required parameter: obj (QTOML string)");
    } else {
      return std::unexpected("Missing required parameter: " + std::string(spec.name));
    }
  }
  return values;
}

}  // namespace voice_rpc::internal
