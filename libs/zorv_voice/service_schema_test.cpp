/*
 * Tests the built-in schema at three stages: the raw text, the model parsed from it, and the
 * interface document derived from that model. builtin() supplies the model, while render and
 * signature flatten types and methods into short strings, so that whole lists can be compared in
 * one matcher. Exact sizes and order are pinned, so an edit to the schema text usually means new
 * expectations at all three stages. The last test feeds in a small schema of its own, for shapes
 * the built-in one does not use.
 */
#include "zorv_voice/service_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/interface_document.hpp"

namespace zorv_voice {
namespace {

using qschema::Comment;
using qschema::TypeExpr;

// Primitives and references by name, lists in brackets: all the built-in
// schema's method signatures need.
std::string render(const TypeExpr& type) {
  if (const auto* p = std::get_if<qschema::PrimitiveType>(&type.node)) return std::string(qschema::primitive_name(*p));
  if (const auto* r = std::get_if<qschema::Reference>(&type.node)) return r->name;
  if (const auto* l = std::get_if<qschema::ListType>(&type.node)) return "[" + render(*l->element) + "]";
  // Shapes not handled above, such as an inline union, show up as "?" in a failed comparison
  // instead of throwing.
  return "?";
}

// Rebuilds the schema's own notation, with "?:" for an optional parameter, as in "search(query:
// str, folder?: str, limit?: u64) -> SearchResult". A missing return type reads "none".
std::string signature(const qschema::MethodDef& m) {
  std::string out = m.name + "(";
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    out += (i ? ", " : "") + m.params[i].name + (m.params[i].optional ? "?: " : ": ") + render(m.params[i].type);
  }
  return out + ") -> " + (m.returns ? render(*m.returns) : "none");
}

// Uses EXPECT, since ASSERT needs a function returning void. The message after << is evaluated
// only on failure, when there is an error to read. A failed parse then yields an empty schema, and
// the calling test goes on with that.
qschema::Schema builtin() {
  auto schema = qschema::parse_schema(service_schema_text());
  EXPECT_TRUE(schema.has_value()) << schema.error().message();
  return schema.value_or(qschema::Schema{});
}

// Returns a std::string, so that callers can join the result to literals with +. Zero or a
// negative n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ServiceSchema, TextIsKeptByteForByte) {
  const std::string_view text = service_schema_text();
  // Counts bytes, not characters: a box-drawing character takes three, so a line of "# " and 79 of
  // them is 239 bytes before its line feed.
  EXPECT_EQ(text.size(), 8111u);
  EXPECT_TRUE(text.starts_with("# " + repeat("\u2550", 79) + "\n# Quarn Schema Definition\n"));
  // Also shows that no line feed follows the last value.
  EXPECT_TRUE(text.ends_with("| \"dutch\" | \"french\" | \"arabic\""));
  EXPECT_NE(text.find("# Zorv Voice \u2014 Voice-to-Markdown Transcription\n# \u2500\u2500\u2500 Enums"),
            std::string_view::npos);
}

TEST(ServiceSchema, DescriptionIsTheHeaderAboveTheMarker) {
  const qschema::Schema schema = builtin();
  // The next lines dereference the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(schema.description.has_value());
  const std::string_view text = service_schema_text();
  // The search string starts with the line feed before the marker, so that line feed is not part
  // of the description. The "# " prefixes are kept, unlike in the docs of types.
  EXPECT_EQ(*schema.description, text.substr(0, text.find("\n# ===SCHEMA===")));
  // 18 line feeds separate the 19 header lines.
  EXPECT_EQ(std::count(schema.description->begin(), schema.description->end(), '\n'), 18);
  EXPECT_TRUE(schema.description->ends_with("# " + repeat("\u2550", 79)));
}

TEST(ServiceSchema, TypesRootsAndDocs) {
  const qschema::Schema schema = builtin();
  std::vector<std::string> names;
  // A star marks a root. The three starred types are those with a field named sid; SearchHit has
  // no [rootobject] comment, so that comment is not what makes a root.
  for (const auto& [name, def] : schema.types) names.push_back(name + (def.is_root ? "*" : ""));
  // Byte order, not alphabetical order: "TranscriptSegment" precedes "TranscriptionJob" because
  // 'S' sorts before 'i'.
  EXPECT_THAT(names, ::testing::ElementsAre("AudioFileInfo", "AudioFormat", "DeviceStatus", "Folder*", "PathEntries",
                                            "SearchField", "SearchHit*", "SearchProgress", "SearchResult", "Topic*",
                                            "Transcript", "TranscriptSegment", "TranscriptionJob", "TranscriptionState",
                                            "TransformInfo", "TransformStyle"));
  const std::string rule = repeat("\u2500", 79);
  // The blank line between the banner and "Folder [rootobject]" does not split the docs: all four
  // comments belong to Folder, with "# " removed. description_of later drops the first three.
  EXPECT_EQ(schema.types.at("Folder").docs,
            (std::vector<Comment>{
                {rule}, {"ROOT OBJECTS - Storable entities with CRUD operations"}, {rule}, {"Folder [rootobject]"}}));
  EXPECT_EQ(schema.types.at("Topic").docs,
            (std::vector<Comment>{{"\u2500\u2500\u2500 Root Objects \u2500\u2500\u2500"}, {"Topic [rootobject]"}}));
  // No comment stands between AudioFileInfo and this type, so nothing is carried over from the
  // "Embedded Types" line above the former.
  EXPECT_EQ(schema.types.at("TransformInfo").docs, std::vector<Comment>{});
  EXPECT_EQ(schema.types.at("TransformStyle").docs,
            (std::vector<Comment>{{"Zorv Voice \u2014 Voice-to-Markdown Transcription"},
                                  {"\u2500\u2500\u2500 Enums \u2500\u2500\u2500"}}));
  // No comment is left over at schema level; the ones after the marker were attached to a type,
  // field or method.
  EXPECT_TRUE(schema.comments.empty());
}

TEST(ServiceSchema, RecordFieldsCarryTheirTrailingComments) {
  const qschema::Schema schema = builtin();
  const auto& body = std::get<TypeExpr>(schema.types.at("Topic").body);
  const auto& fields = std::get<qschema::ObjectType>(body.node).fields;
  std::vector<std::string> rendered;
  for (const qschema::Field& f : fields) {
    // " #> " sets off a field's comment in the rendered text. Just name has one here, giving
    // "name: str #> indexed".
    rendered.push_back(f.name + ": " + render(f.type) + (f.docs.empty() ? "" : " #> " + f.docs.front().text));
    // The trailing flag is what makes description_of skip a comment that shares its line with
    // code.
    EXPECT_TRUE(f.docs.empty() || (f.docs.size() == 1 && f.docs.front().trailing));
  }
  EXPECT_THAT(rendered, ::testing::ElementsAre("sid: str", "name: str #> indexed", "parent_path: str", "content: str",
                                               "audio_files: [AudioFileInfo]", "transforms: [TransformInfo]",
                                               "created_at: qtime"));
}

TEST(ServiceSchema, EnumsAreUnionsOfStringLiterals) {
  const qschema::Schema schema = builtin();
  const auto& body = std::get<TypeExpr>(schema.types.at("TransformStyle").body);
  std::vector<std::string> styles;
  // std::get throws if the body is not a union or a member not a string literal, which fails the
  // test without further checks.
  for (const TypeExpr& member : std::get<qschema::UnionType>(body.node).members) {
    styles.push_back(std::get<std::string>(std::get<qschema::Literal>(member.node).value));
  }
  EXPECT_THAT(styles, ::testing::ElementsAre("spellcheck", "specs", "code", "docs", "legal", "story", "summary",
                                             "technical", "business", "meeting", "email", "dutch", "french", "arabic"));
  // Built by hand to compare whole type expressions, so member order and literal types count as
  // well as the text.
  const TypeExpr formats{qschema::UnionType{
      {TypeExpr{qschema::Literal{std::string("wav")}}, TypeExpr{qschema::Literal{std::string("ogg")}}}}};
  EXPECT_EQ(std::get<TypeExpr>(schema.types.at("AudioFormat").body), formats);
}

TEST(ServiceSchema, VoiceServiceMethodsInSourceOrder) {
  const qschema::Schema schema = builtin();
  // The .at below throws when the service is absent, so the count is asserted first.
  ASSERT_EQ(schema.services.size(), 1u);
  const qschema::ServiceDef& service = schema.services.at("VoiceService");
  EXPECT_EQ(service.version, "1.0.0");
  EXPECT_EQ(service.description, "Voice transcription and topic management");
  std::vector<std::string> methods;
  for (const qschema::MethodDef& m : service.methods) {
    // A section comment belongs to the method right below it: "Topic lifecycle" appears on
    // create_topic but not on create_folder.
    methods.push_back(signature(m) + (m.docs.empty() ? "" : " # " + m.docs.front().text));
    // Only the first doc is rendered above, so a second one would go unnoticed without this check.
    EXPECT_LE(m.docs.size(), 1u);
  }
  EXPECT_THAT(
      methods,
      ::testing::ElementsAre(
          "list_all_topics() -> [Topic] # Bulk listing (returns full objects, not just SIDs)",
          "list_all_folders() -> [Folder]", "create_topic(name: str, parent_path: str) -> Topic # Topic lifecycle",
          "create_folder(name: str, parent_path: str) -> Folder",
          "rename_topic(topic_sid: str, new_name: str) -> Topic",
          "rename_folder(folder_sid: str, new_name: str) -> Folder",
          "move_topic(topic_sid: str, dest_path: str) -> Topic",
          "move_folder(folder_sid: str, dest_path: str) -> Folder", "delete_topic(topic_sid: str) -> bool",
          "delete_folder(folder_sid: str) -> bool", "reset_topic(topic_sid: str) -> Topic",
          "save_content(topic_sid: str, content: str) -> Topic # Content",
          "transform_content(topic_sid: str, style: str) -> Topic # AI transformation",
          "restore_transform(topic_sid: str, style: str, markdown: str) -> Topic # A transform's Markdown "
          "written back as saved, without an AI call",
          "get_audio_path(topic_sid: str) -> str # Audio file management",
          "register_audio(topic_sid: str, filename: str, format: str, size: u64) -> Topic",
          "delete_audio(topic_sid: str, filename: str) -> Topic",
          "get_by_path(path: str) -> PathEntries # Lookups by path and sid", "list_children(path: str) -> PathEntries",
          "get_by_sid(sid: str) -> PathEntries",
          "transcribe_audio(topic_sid: str, filename: str, language?: str, engine?: str, content_mode?: str, "
          "wait?: bool) -> TranscriptionJob # Transcription of a registered recording, as a job: start (or "
          "wait for its end), status, cancel",
          "transcription_status(job_id: str) -> TranscriptionJob",
          "cancel_transcription(job_id: str) -> TranscriptionJob",
          "get_transcript(topic_sid: str, filename: str) -> Transcript # The stored transcript of a recording",
          "search(query: str, folder?: str, limit?: u64) -> SearchResult # Full-text search of names, folder "
          "paths, content, transforms and transcripts",
          "device_status() -> DeviceStatus # The device: contributor id and conflict copies waiting"));
}

TEST(InterfaceDocument, IsTheServedDocumentForTheBuiltInSchema) {
  const std::string document = interface_document(builtin());
  // Checked before the full comparison, so a difference in length shows up as two numbers beside
  // the long text mismatch.
  EXPECT_EQ(document.size(), 25384u);
  EXPECT_EQ(document, zorv_test::expected_interface_document());
  // nullptr means no callback, and false makes a parse error return a discarded value instead of
  // throwing.
  const auto parsed = nlohmann::json::parse(document, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  // Parsing sorts members again and merges duplicates, so equality shows that the document was
  // sorted, free of duplicate names and indented by two spaces.
  EXPECT_EQ(parsed.dump(2), document);
  // Asserted because indexing a non-const json array past its end fills it with nulls instead of
  // failing.
  ASSERT_EQ(parsed["methods"].size(), 26u);
  EXPECT_EQ(parsed["methods"][2]["name"], "VoiceService.create_topic");
  EXPECT_EQ(parsed["methods"][2]["description"], "Topic lifecycle");
  // "─── Root Objects ───" contains spaces and words, so it is not a rule line and stays in the
  // description, joined to the next comment by a space.
  EXPECT_EQ(parsed["components"]["schemas"]["Topic"]["description"],
            "\u2500\u2500\u2500 Root Objects \u2500\u2500\u2500 Topic [rootobject]");
  // The docs of AudioFormat are just the ENUMS banner, which leaves no text. contains is used
  // because [] on a non-const json would insert the missing member.
  EXPECT_FALSE(parsed["components"]["schemas"]["AudioFormat"].contains("description"));
}

TEST(DiscoveryDocuments, InterfaceDocumentRoundTripsThroughPrettyDump) {
  const std::string text = interface_document(builtin());
  EXPECT_EQ(text.size(), 25384u);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed.dump(2), text);
}

TEST(DiscoveryDocuments, InterfaceDocumentListsTheOperationsInOrder) {
  auto parsed = nlohmann::json::parse(interface_document(builtin()));
  std::vector<std::string> names;
  // The implicit conversion to std::string throws if a name is missing or not a string.
  for (const auto& method : parsed["methods"]) names.push_back(method["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"VoiceService.list_all_topics",
                                             "VoiceService.list_all_folders",
                                             "VoiceService.create_topic",
                                             "VoiceService.create_folder",
                                             "VoiceService.rename_topic",
                                             "VoiceService.rename_folder",
                                             "VoiceService.move_topic",
                                             "VoiceService.move_folder",
                                             "VoiceService.delete_topic",
                                             "VoiceService.delete_folder",
                                             "VoiceService.reset_topic",
                                             "VoiceService.save_content",
                                             "VoiceService.transform_content",
                                             "VoiceService.restore_transform",
                                             "VoiceService.get_audio_path",
                                             "VoiceService.register_audio",
                                             "VoiceService.delete_audio",
                                             "VoiceService.get_by_path",
                                             "VoiceService.list_children",
                                             "VoiceService.get_by_sid",
                                             "VoiceService.transcribe_audio",
                                             "VoiceService.transcription_status",
                                             "VoiceService.cancel_transcription",
                                             "VoiceService.get_transcript",
                                             "VoiceService.search",
                                             "VoiceService.device_status"}));
  // Index 20 is transcribe_audio, whose third parameter is language?: str. Comparing parsed values
  // makes member order and spacing irrelevant.
  EXPECT_EQ(parsed["methods"][20]["params"][2],
            nlohmann::json::parse(R"({"name":"language","required":false,"schema":{"type":"string"}})"));
  // Index 15 is register_audio; its size is a u64, hence the minimum of 0.
  EXPECT_EQ(parsed["methods"][15]["params"][3],
            nlohmann::json::parse(R"({"name":"size","required":true,"schema":{"minimum":0,"type":"integer"}})"));
  EXPECT_EQ(parsed["components"]["schemas"]["qtime"]["pattern"], "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
}

TEST(InterfaceDocument, MapsOtherShapes) {
  // Two box-drawing characters are enough for a rule, so "Banner" is dropped and "Kept" remains.
  // The rest covers a based union, an optional field, a map, a tuple, a mixed union and a method
  // without a return type.
  const auto schema = qschema::parse_schema(
      "# \u2500\u2500\n# Banner\n# \u2500\u2500\n# Kept\nLevel: u8 = 1 | 2\n"
      "Rec = { id: sid note?: str tags: {str: i32} pair: (f64, bool) }\n"
      "service Z { m(a?: Rec, b: \"x\" | 2) }");
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  const auto doc = nlohmann::json::parse(interface_document(*schema));
  // The service declares neither version nor description, so the title stands alone.
  EXPECT_EQ(doc["info"], (nlohmann::json{{"title", "Z"}}));
  EXPECT_EQ(doc["components"]["schemas"]["Level"].dump(),
            R"({"description":"Kept","enum":[1,2],"minimum":0,"title":"Level","type":"integer"})");
  // note is optional and therefore missing from required, which keeps source order, while the
  // properties are sorted.
  EXPECT_EQ(doc["components"]["schemas"]["Rec"].dump(),
            R"({"properties":{"id":{"type":"string"},"note":{"type":"string"},)"
            R"("pair":{"items":[{"type":"number"},{"type":"boolean"}],"type":"array"},)"
            R"("tags":{"additionalProperties":{"type":"integer"},"type":"object"}},)"
            R"("required":["id","tags","pair"],"title":"Rec","type":"object"})");
  // Parameter a becomes a link, although Rec is an object; b mixes a string and a number, so it
  // takes the anyOf form.
  EXPECT_EQ(doc["methods"][0].dump(),
            R"({"name":"Z.m","params":[{"name":"a","required":false,"schema":{"$ref":"#/components/schemas/Rec"}},)"
            R"({"name":"b","required":true,"schema":{"anyOf":[{"const":"x"},{"const":2}]}}],)"
            R"("result":{"description":"Method result","name":"result","schema":{}},"summary":"m"})");
  // No type or parameter here uses qtime, so the writer's flag stays false.
  EXPECT_FALSE(doc["components"]["schemas"].contains("qtime"));
}

}  // namespace
}  // namespace zorv_voice
