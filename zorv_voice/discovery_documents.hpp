#pragma once
// The two fixed discovery documents of the service: the short descriptor
// and the OpenRPC interface document (also the result of rpc.discover).
// Constants of the program; nothing in them depends on configuration.

#include <string_view>

namespace zorv_voice {

// Compact JSON, member names sorted, UTF-8.
std::string_view service_descriptor();

// The OpenRPC 1.3.2 document: 12,807 bytes, two-space indentation, member
// names sorted, non-ASCII as UTF-8, no line feed after the closing brace.
// Parsing it and writing it back with nlohmann::json::dump(2) gives the
// same bytes.
std::string_view interface_document();

}  // namespace zorv_voice
