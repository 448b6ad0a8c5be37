#pragma once
// The short service descriptor served at /.well-known/zorvservice.json. A
// constant of the program; nothing in it depends on configuration. (The
// interface document is written from the schema: service_schema.hpp.)

#include <string_view>

namespace zorv_voice {

// Compact JSON, member names sorted, UTF-8.
std::string_view service_descriptor();

}  // namespace zorv_voice
