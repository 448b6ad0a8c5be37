#pragma once
// The schema model as a JSON value, for `qschema dump`.

#include <nlohmann/json_fwd.hpp>

#include "qschema/schema.hpp"

namespace qschema_tool {

// {"comments", "description", "services", "types"}: every type with its
// body ("alias" or "based_union"), root flag and docs; every service with
// its version, description, docs and methods in source order. Type
// expressions are one-member objects named after their form ("primitive",
// "ref", "literal", "list", "map", "object", "tuple", "union").
nlohmann::json schema_to_json(const qschema::Schema& schema);

}  // namespace qschema_tool
