/*
 * Converts a parsed schema into a JSON tree by walking it from the top down. schema_to_json
 * handles the named types and services, whose converters pass every type expression to type_json.
 * That function and its helpers call each other recursively, so nested types become nested JSON of
 * the same shape. The functions share no state and only read the model. Lists become arrays, which
 * keep their order, while object keys come out sorted by nlohmann::json.
 */
#include "qschema_tool/schema_json.hpp"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace qschema_tool {

namespace {

using nlohmann::json;

// Declared ahead because types_json and field_json call it, while its own visitor calls them.
json type_json(const qschema::TypeExpr& type);

json value_json(const qschema::LiteralValue& value) {
  // Every alternative is wrapped in json, since std::visit needs one return type. The parentheses
  // matter: braces could be taken for an initializer list and give a one-element array.
  return std::visit([](const auto& v) { return json(v); }, value);
}

json docs_json(const std::vector<qschema::Comment>& docs) {
  // Starting from an explicit array makes an empty list print as [], where a default-constructed
  // json would print null.
  json out = json::array();
  for (const qschema::Comment& c : docs) out.push_back({{"text", c.text}, {"trailing", c.trailing}});
  return out;
}

json types_json(const std::vector<qschema::TypeExpr>& types) {
  json out = json::array();
  for (const qschema::TypeExpr& t : types) out.push_back(type_json(t));
  return out;
}

json field_json(const qschema::Field& f) {
  json out = {{"name", f.name},
              {"optional", f.optional},
              {"type", type_json(f.type)},
              {"indexed", f.indexed},
              {"docs", docs_json(f.docs)}};
  // The key is left out when the field has no default, unlike other absent values here, which are
  // written as null.
  if (f.default_value) out["default"] = value_json(*f.default_value);
  return out;
}

// Picks the overload for the form the node holds and recurses into its parts, so [T] becomes
// {"list": {"ref": "T"}}. An alternative that no overload accepts stops the build.
json type_json(const qschema::TypeExpr& type) {
  struct Visitor {
    // The double braces make an object with one member; a single pair would make a two-element
    // array.
    json operator()(qschema::PrimitiveType p) const { return {{"primitive", qschema::primitive_name(p)}}; }
    json operator()(const qschema::Reference& r) const { return {{"ref", r.name}}; }
    json operator()(const qschema::Literal& l) const { return {{"literal", value_json(l.value)}}; }
    json operator()(const qschema::ListType& l) const { return {{"list", type_json(*l.element)}}; }
    json operator()(const qschema::MapType& m) const {
      // A key is only a primitive, so its bare name is enough; the value can be any type
      // expression and is converted recursively.
      return {{"map", {{"key", qschema::primitive_name(m.key)}, {"value", type_json(*m.value)}}}};
    }
    json operator()(const qschema::ObjectType& o) const {
      json fields = json::array();
      for (const qschema::Field& f : o.fields) fields.push_back(field_json(f));
      return {{"object", std::move(fields)}};
    }
    json operator()(const qschema::TupleType& t) const {
      json elements = json::array();
      for (const qschema::TupleElement& e : t.elements) {
        // An unnamed element keeps its "name" key with null, so every element has the same two
        // keys.
        elements.push_back({{"name", e.name ? json(*e.name) : json()}, {"type", type_json(*e.type)}});
      }
      return {{"tuple", std::move(elements)}};
    }
    json operator()(const qschema::UnionType& u) const { return {{"union", types_json(u.members)}}; }
  };
  return std::visit(Visitor{}, type.node);
}

json type_def_json(const qschema::TypeDef& def) {
  json body;
  if (const auto* based = std::get_if<qschema::BasedUnion>(&def.body)) {
    body = {{"based_union", {{"base", qschema::primitive_name(based->base)}, {"members", types_json(based->members)}}}};
  } else {
    // With the based union ruled out, std::get expects a plain type expression and would throw
    // std::bad_variant_access on any further alternative.
    body = {{"alias", type_json(std::get<qschema::TypeExpr>(def.body))}};
  }
  return {{"body", std::move(body)}, {"docs", docs_json(def.docs)}, {"is_root", def.is_root}};
}

json method_json(const qschema::MethodDef& m) {
  json params = json::array();
  for (const qschema::Param& p : m.params) {
    params.push_back(
        {{"name", p.name}, {"optional", p.optional}, {"type", type_json(p.type)}, {"docs", docs_json(p.docs)}});
  }
  // A method without a return type gets null here, while one without errors gets an empty array.
  return {{"name", m.name},
          {"params", std::move(params)},
          {"returns", m.returns ? type_json(*m.returns) : json()},
          {"errors", types_json(m.errors)},
          {"docs", docs_json(m.docs)}};
}

// Keeps an absent text apart from an empty one: the first becomes null, the second "".
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

json service_json(const qschema::ServiceDef& s) {
  json methods = json::array();
  for (const qschema::MethodDef& m : s.methods) methods.push_back(method_json(m));
  return {{"version", optional_text(s.version)},
          {"description", optional_text(s.description)},
          {"docs", docs_json(s.docs)},
          {"methods", std::move(methods)}};
}

}  // namespace

nlohmann::json schema_to_json(const qschema::Schema& schema) {
  // An explicit object makes a schema without types print {} instead of null; the services below
  // do the same.
  json types = json::object();
  for (const auto& [name, def] : schema.types) types[name] = type_def_json(def);
  json services = json::object();
  for (const auto& [name, service] : schema.services) services[name] = service_json(service);
  return {{"description", optional_text(schema.description)},
          {"types", std::move(types)},
          {"services", std::move(services)},
          {"comments", docs_json(schema.comments)}};
}

}  // namespace qschema_tool
