/*
 * Checks a call's params against the method's specs and turns them into values that are read by
 * position. bind_params() goes through the specs in order, appends one value for each and stops at
 * the first that does not fit, so a successful result is exactly as long as the spec list. Members
 * that no spec names are ignored.
 */
#include "voice_rpc/internal/params.hpp"

namespace voice_rpc::internal {

std::expected<std::vector<ParamValue>, std::string> bind_params(const nlohmann::json& params,
                                                               std::span<const ParamSpec> specs) {
  std::vector<ParamValue> values;
  values.reserve(specs.size());
  for (const ParamSpec& spec : specs) {
    // Stays null when params is not an object, such as a positional array; the first required
    // parameter is then reported as missing.
    const nlohmann::json* found = nullptr;
    if (params.is_object()) {
      if (auto it = params.find(spec.name); it != params.end()) found = &*it;
    }
    // nlohmann reads every non-negative integer literal as unsigned; a
    // fraction, an exponent or a value past 64 bits makes it a float.
    if (spec.optional && (found == nullptr || found->is_null())) {
      // The empty value holds the place of an omitted or null parameter, so that later ones keep
      // their index.
      values.emplace_back(std::monostate{});
    } else if (spec.kind == ParamKind::Size && found != nullptr && found->is_number_unsigned()) {
      values.emplace_back(found->get<std::uint64_t>());
    } else if (spec.kind != ParamKind::Size && found != nullptr && found->is_string()) {
      values.emplace_back(found->get<std::string>());
    } else if (spec.optional) {
      // An optional parameter gets here only when present with the wrong type: a limit of -1 is a
      // signed integer, so it is refused, not treated as left out.
      return std::unexpected("Invalid parameter: " + std::string(spec.name) +
                             (spec.kind == ParamKind::Size ? " (a non-negative integer)" : " (a string)"));
    } else if (spec.kind == ParamKind::Object) {
      return std::unexpected("Missing required parameter: obj (QTOML string)");
    } else {
      return std::unexpected("Missing required parameter: " + std::string(spec.name));
    }
  }
  return values;
}

}  // namespace voice_rpc::internal
