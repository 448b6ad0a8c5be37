/*
 * Joins one JSON literal with ZORV_VERSION at compile time, so that macro must itself be a string
 * literal.
 */
#include "zorv_voice/service_descriptor.hpp"

#include "core/version.hpp"

namespace zorv_voice {

std::string_view service_descriptor() {
  return "{\"description\":\"Zorv Voice Server \u2014 JSON-RPC 2.0 voice transcription "
         "service\",\"name\":\"zorv_voice\","
         "\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Zorv Voice Server\",\"version\":\"" ZORV_VERSION
         "\"}";
}

}  // namespace zorv_voice
