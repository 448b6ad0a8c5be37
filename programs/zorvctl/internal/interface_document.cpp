/*
 * Fetches the service's interface document and parses it anew on each call, with no copy kept, and
 * finds the style names by following a fixed path of keys through it.
 */
#include "zorvctl/internal/interface_document.hpp"

#include "core/result.hpp"

namespace zorvctl::internal {

using nlohmann::json;

Result<json> interface_document(const Context& ctx) {
  std::string text = TRY(ctx.client.get("/openrpc.json"));
  // The false makes a syntax error give a discarded value instead of an exception.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(Exit::Service, "the service's interface document is not JSON");
  return document;
}

Result<std::vector<std::string>> transform_styles(const Context& ctx) {
  json document = TRY(interface_document(ctx));
  const json* values = &document;
  for (const char* key : {"components", "schemas", "TransformStyle", "enum"}) {
    // Checked before the step down, because indexing a json object with an unknown key would add
    // that key as null.
    if (!values->is_object() || !values->contains(key)) {
      return fail(Exit::Service, "the interface document lists no transform styles");
    }
    values = &(*values)[key];
  }
  std::vector<std::string> styles;
  for (const json& v : *values) {
    if (v.is_string()) styles.push_back(v.get<std::string>());
  }
  return styles;
}

}  // namespace zorvctl::internal
