// rpc: a raw JSON-RPC call, its key=value arguments typed by the interface
// document.

#include <map>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/interface_document.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// The interface document's method named `method` ("voiceservice.x" is
// "VoiceService.x" there), or null.
const json* find_method(const json& document, const std::string& method, std::string& known) {
  // `known` collects the full names as the search goes, so that a caller who gets null can list
  // them; it stays empty when the document has no methods array. The pointer returned points into
  // `document`.
  const json* found = nullptr;
  auto methods = document.find("methods");
  if (methods == document.end() || !methods->is_array()) return nullptr;
  for (const json& m : *methods) {
    const std::string name = "voiceservice." + m.value("summary", "");
    known += (known.empty() ? "" : ", ") + name;
    if (name == method) found = &m;
  }
  return found;
}

// key=value arguments typed by the method's parameter schemas.
Result<json> typed_params(const json& method, const std::vector<std::string>& args) {
  json params = json::object();
  std::map<std::string, std::string> types;
  std::string names;
  for (const json& p : method.value("params", json::array())) {
    // A parameter without a schema type counts as a string, so its value is sent as text.
    types[p.value("name", "")] = p.value("schema", json::object()).value("type", "string");
    names += (names.empty() ? "" : ", ") + p.value("name", "");
  }
  for (const std::string& arg : args) {
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". A key given twice keeps
    // its last value.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return fail(Exit::Usage, "expected key=value, got " + arg);
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    auto type = types.find(key);
    if (type == types.end()) return fail(Exit::Usage, "no parameter " + key + " (parameters: " + names + ")");
    if (type->second == "integer") {
      // Parsing without exceptions gives a discarded value for bad text, which fails the unsigned
      // test like any other non-match: "5" passes, while "-1", "1.5", "007" and "abc" are refused.
      json number = json::parse(value, nullptr, false);
      if (!number.is_number_unsigned()) return fail(Exit::Usage, key + " must be a non-negative integer");
      params[key] = number;
    } else {
      params[key] = value;
    }
  }
  // Each parameter the method lists must be given. The map is sorted, so the first missing name in
  // alphabetical order is the one reported.
  for (const auto& [name, type] : types) {
    if (!params.contains(name)) return fail(Exit::Usage, "missing parameter " + name + " (parameters: " + names + ")");
  }
  return params;
}

}  // namespace

// Chooses among three ways to build the parameters: one argument starting with '{' is sent as
// parsed JSON, a voiceservice method has its arguments checked and typed by the interface
// document, and other methods get plain strings.
Result<void> rpc_command(const Context& ctx, const std::string& method, const std::vector<std::string>& args) {
  json params = json::object();
  if (args.size() == 1 && args[0].starts_with('{')) {
    params = json::parse(args[0], nullptr, false);
    if (params.is_discarded()) return fail(Exit::Usage, "the parameters are not JSON");
  } else if (method.starts_with("voiceservice.")) {
    const json document = TRY(interface_document(ctx));
    std::string known;
    // `described` points into `document`, so the document has to stay alive until typed_params has
    // run.
    const json* described = find_method(document, method, known);
    if (described == nullptr) return fail(Exit::Usage, "no method " + method + " (methods: " + known + ")");
    params = TRY(typed_params(*described, args));
  } else {
    // No document is consulted here, so values stay strings: n=5 is sent as "5". A call that needs
    // a number has to use the JSON form.
    for (const std::string& arg : args) {
      const auto eq = arg.find('=');
      if (eq == std::string::npos) return fail(Exit::Usage, "expected key=value, got " + arg);
      params[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }
  json result = TRY(ctx.client.call({method, params}));
  ctx.out << (ctx.json ? result.dump() : result.dump(2)) << '\n';
  return {};
}

}  // namespace zorvctl::internal
