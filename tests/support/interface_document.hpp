#pragma once
// The interface document the service serves at /openrpc.json, kept here
// byte for byte as the fixture that the document written from the built-in
// schema is compared against.

#include <string_view>

namespace zorv_test {

// 12,807 bytes, two-space indentation, member names sorted, non-ASCII as
// UTF-8, no line feed after the closing brace.
std::string_view expected_interface_document();

}  // namespace zorv_test
