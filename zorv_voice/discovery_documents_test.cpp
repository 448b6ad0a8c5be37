/*
 * Pins the two discovery documents byte for byte or by structure, so that a change to either text
 * shows up here. Parsing and writing back checks the layout, since nlohmann::json keeps object
 * members sorted by name; the last test checks the operation order and two sample schema details.
 */
#include "zorv_voice/discovery_documents.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zorv_voice {
namespace {

TEST(DiscoveryDocuments, DescriptorIsCompactSortedJson) {
  // The three hex escapes are the UTF-8 bytes of an em dash; the space after them ends the last
  // escape.
  EXPECT_EQ(service_descriptor(),
            "{\"description\":\"Zorv Voice Server \xE2\x80\x94 JSON-RPC 2.0 voice transcription service\","
            "\"name\":\"zorv_voice\",\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Zorv Voice Server\","
            "\"version\":\"0.5.0\"}");
  auto parsed = nlohmann::json::parse(service_descriptor());
  EXPECT_EQ(parsed.dump(), service_descriptor());
}

TEST(DiscoveryDocuments, InterfaceDocumentRoundTripsThroughPrettyDump) {
  std::string_view text = interface_document();
  EXPECT_EQ(text.size(), 12807u);
  // With exceptions off, bad JSON gives a discarded value, and the ASSERT stops the test before
  // dump() is used.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed.dump(2), text);
}

TEST(DiscoveryDocuments, InterfaceDocumentListsTheSixteenOperationsInOrder) {
  auto parsed = nlohmann::json::parse(interface_document());
  std::vector<std::string> names;
  for (const auto& method : parsed["methods"]) names.push_back(method["name"]);
  // Vector equality checks order as well as content, so a new operation must be added at its place
  // in the list.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "VoiceService.list_all_topics", "VoiceService.list_all_folders", "VoiceService.create_topic",
                       "VoiceService.create_folder", "VoiceService.rename_topic", "VoiceService.rename_folder",
                       "VoiceService.move_topic", "VoiceService.move_folder", "VoiceService.delete_topic",
                       "VoiceService.delete_folder", "VoiceService.reset_topic", "VoiceService.save_content",
                       "VoiceService.transform_content", "VoiceService.get_audio_path",
                       "VoiceService.register_audio", "VoiceService.delete_audio"}));
  // Indexes count from 0: method 14 is register_audio, the fifteenth name above, and parameter 3
  // is its fourth.
  EXPECT_EQ(parsed["methods"][14]["params"][3],
            nlohmann::json::parse(R"({"name":"size","required":true,"schema":{"minimum":0,"type":"integer"}})"));
  // The pattern fixes only the digit layout of the whole string, not the ranges; a month of 99
  // would match.
  EXPECT_EQ(parsed["components"]["schemas"]["qtime"]["pattern"], "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
}

}  // namespace
}  // namespace zorv_voice
