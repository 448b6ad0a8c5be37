#pragma once
// The JSON text of one member of an object as it arrived, so that a value
// can be echoed without being read and written anew (which would round a
// number beyond 64 bits or rewrite 1e3 as 1000.0).

#include <optional>
#include <string>
#include <string_view>

namespace jsonrpc::internal {

// The value text of the member `name` of the top-level object in `json_text`
// (the last one when the name repeats, as the reader keeps it), written
// compact with the member names of objects in it sorted; strings, numbers
// and literals are kept byte for byte. Nothing when the text is not an object or has no such
// member. `json_text` must be valid JSON (read successfully before).
std::optional<std::string> raw_member(std::string_view json_text, std::string_view name);

}  // namespace jsonrpc::internal
