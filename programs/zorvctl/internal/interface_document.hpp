#pragma once
// The service's interface document (/openrpc.json) as the client reads it:
// the methods rpc types its arguments by, the transform styles.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/command_context.hpp"

namespace zorvctl::internal {

// The service's interface document, parsed.
Result<nlohmann::json> interface_document(const Context& ctx);

// The transform style names of the interface document, in its order.
Result<std::vector<std::string>> transform_styles(const Context& ctx);

}  // namespace zorvctl::internal
