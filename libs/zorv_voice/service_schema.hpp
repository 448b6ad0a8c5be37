#pragma once
// The service's interface written in the schema language, and the OpenRPC
// interface document derived from it.

#include <string>
#include <string_view>

#include "qschema/schema.hpp"

namespace zorv_voice {

// The built-in schema source: a free-text header, the "# ===SCHEMA===" marker
// line, then the types and the VoiceService block. Static storage; UTF-8.
std::string_view service_schema_text();

// The OpenRPC 1.3.2 document describing the schema's first service (by name)
// and its types: two-space indentation, member names sorted, UTF-8 unescaped,
// no final line feed. For the built-in schema this is the document served at
// /openrpc.json. Pure: no I/O, never fails.
std::string interface_document(const qschema::Schema& schema);

}  // namespace zorv_voice
