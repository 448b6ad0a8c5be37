/*
 * Returns fixed JSON held in a string literal, so the view stays valid for the whole program run.
 */
#include "zorv_voice/service_descriptor.hpp"

namespace zorv_voice {

std::string_view service_descriptor() {
  return "{\"description\":\"Zorv Voice Server \u2014 JSON-RPC 2.0 voice transcription service\",\"name\":\"zorv_voice\","
         "\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Zorv Voice Server\",\"version\":\"0.5.0\"}";
}

}  // namespace zorv_voice
