/*
 * Pins the descriptor byte for byte, version included, and checks its form by a round trip.
 */
#include "zorv_voice/service_descriptor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv_voice {
namespace {

TEST(DiscoveryDocuments, DescriptorIsCompactSortedJson) {
  EXPECT_EQ(service_descriptor(),
            "{\"description\":\"Zorv Voice Server \xE2\x80\x94 JSON-RPC 2.0 voice transcription service\","
            "\"name\":\"zorv_voice\",\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Zorv Voice Server\","
            "\"version\":\"0.5.0\"}");
  // nlohmann::json sorts members and dumps without spaces, so equality proves both order and
  // compactness.
  auto parsed = nlohmann::json::parse(service_descriptor());
  EXPECT_EQ(parsed.dump(), service_descriptor());
}

}  // namespace
}  // namespace zorv_voice
