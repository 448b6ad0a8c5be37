/*
 * Holds the schema source as one literal and turns a parsed schema model into an OpenRPC JSON
 * document. interface_document drives the work: it writes the methods of one service, then a
 * component for each named type, and wraps both with the info block. References to named types
 * become $ref links, while other type shapes are expanded in place by SchemaWriter, which recurses
 * through type_schema. The writer carries one piece of state, a flag set when a qtime is met, so a
 * single writer has to serve all methods and types, and the flag is read after them.
 */
#include "zorv_voice/service_schema.hpp"

#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv_voice {

namespace {

using nlohmann::json;
using qschema::PrimitiveType;
using qschema::TypeExpr;

// Kept byte for byte: the box-drawing rules and the dash are UTF-8, and the
// text ends without a line feed.
constexpr std::string_view kServiceSchema =
    R"schema(# ═══════════════════════════════════════════════════════════════════════════════
# Quarn Schema Definition
# ═══════════════════════════════════════════════════════════════════════════════
#
# RPC Endpoint: POST /{context}/{domain}/rpc
# Content-Type: application/json
#
# Request format (JSON-RPC 2.0):
#   {"jsonrpc": "2.0", "method": "TypeName.method", "params": {...}, "id": 1}
#
# Available CRUD methods for root objects:
#   - TypeName.new      -> Create new object (returns empty template)
#   - TypeName.get      -> Get by sid: {"sid": "..."}
#   - TypeName.set      -> Create/update: {"data": "<qtoml>"}
#   - TypeName.delete   -> Delete by sid: {"sid": "..."}
#   - TypeName.list     -> List all sids
#   - TypeName.find     -> Search: {"query": "..."}
#
# ═══════════════════════════════════════════════════════════════════════════════
# ===SCHEMA===

# ───────────────────────────────────────────────────────────────────────────────
# ROOT OBJECTS - Storable entities with CRUD operations
# ───────────────────────────────────────────────────────────────────────────────

# Folder [rootobject]
Folder = {
    sid: str
    name: str  # indexed
    parent_path: str
    created_at: qtime
}

# ─── Root Objects ───
# Topic [rootobject]
Topic = {
    sid: str
    name: str  # indexed
    parent_path: str
    content: str
    audio_files: [AudioFileInfo]
    transforms: [TransformInfo]
    created_at: qtime
}

# ───────────────────────────────────────────────────────────────────────────────
# EMBEDDED TYPES - Complex types used within root objects
# ───────────────────────────────────────────────────────────────────────────────

# ─── Embedded Types ───
AudioFileInfo = {
    filename: str
    format: str
    size: u64
    created_at: u64
}

TransformInfo = {
    style: str
    filename: str
    size: u64
    created_at: u64
}

# The folders and topics at a path or directly under it
PathEntries = {
    folders: [Folder]
    missing_folders: [str]
    topics: [Topic]
}

# A recording's text with the times of its segments (seconds)
Transcript = {
    text: str
    language: str
    engine: str
    model: str
    duration: f64
    segments: [TranscriptSegment]
}

TranscriptSegment = {
    start: f64
    end: f64
    text: str
}

# A transcription job; elapsed_seconds runs from its start to its end
TranscriptionJob = {
    job_id: str
    topic_sid: str
    filename: str
    state: TranscriptionState
    fraction: f64
    engine: str
    elapsed_seconds: f64
    error?: str
    transcript?: Transcript
}

# A topic a search found: the field that matched (key: its style or recording), a snippet with the match between « and »
SearchHit = {
    sid: str
    path: str
    name: str
    field: SearchField
    key?: str
    snippet: str
    score: f64
}

# This device of a store shared through a file-sync engine: its contributor id, whether it adopts conflict copies, and the conflict copies waiting
DeviceStatus = {
    shared: bool
    contributor_id: u64
    num_contributors: u64
    adopts_conflict_copies: bool
    conflict_copies: [str]
}

# How far the index build at start got, in topics
SearchProgress = {
    done: u64
    total: u64
}

# The best hits first; substring: the words found nothing and the hits contain the terms inside words
SearchResult = {
    hits: [SearchHit]
    indexing?: SearchProgress
    substring: bool
}

# ───────────────────────────────────────────────────────────────────────────────
# RPC SERVICES - Custom business logic methods
# ───────────────────────────────────────────────────────────────────────────────

# ─── Service ───
service VoiceService {
    version: "1.0.0"
    description: "Voice transcription and topic management"

    # Bulk listing (returns full objects, not just SIDs)
    list_all_topics() -> [Topic]

    list_all_folders() -> [Folder]

    # Topic lifecycle
    create_topic(name: str, parent_path: str) -> Topic

    create_folder(name: str, parent_path: str) -> Folder

    rename_topic(topic_sid: str, new_name: str) -> Topic

    rename_folder(folder_sid: str, new_name: str) -> Folder

    move_topic(topic_sid: str, dest_path: str) -> Topic

    move_folder(folder_sid: str, dest_path: str) -> Folder

    delete_topic(topic_sid: str) -> bool

    delete_folder(folder_sid: str) -> bool

    reset_topic(topic_sid: str) -> Topic

    # Content
    save_content(topic_sid: str, content: str) -> Topic

    # AI transformation
    transform_content(topic_sid: str, style: str) -> Topic

    # A transform's Markdown written back as saved, without an AI call
    restore_transform(topic_sid: str, style: str, markdown: str) -> Topic

    # Audio file management
    get_audio_path(topic_sid: str) -> str

    register_audio(topic_sid: str, filename: str, format: str, size: u64) -> Topic

    delete_audio(topic_sid: str, filename: str) -> Topic

    # Lookups by path and sid
    get_by_path(path: str) -> PathEntries

    list_children(path: str) -> PathEntries

    get_by_sid(sid: str) -> PathEntries

    # Transcription of a registered recording, as a job: start (or wait for its end), status, cancel
    transcribe_audio(topic_sid: str, filename: str, language?: str, engine?: str, content_mode?: str, wait?: bool) -> TranscriptionJob

    transcription_status(job_id: str) -> TranscriptionJob

    cancel_transcription(job_id: str) -> TranscriptionJob

    # The stored transcript of a recording
    get_transcript(topic_sid: str, filename: str) -> Transcript

    # Full-text search of names, folder paths, content, transforms and transcripts
    search(query: str, folder?: str, limit?: u64) -> SearchResult

    # The device: contributor id and conflict copies waiting
    device_status() -> DeviceStatus

}

# ───────────────────────────────────────────────────────────────────────────────
# ENUMS - String literal union types
# ───────────────────────────────────────────────────────────────────────────────

AudioFormat = "wav" | "ogg"

TranscriptionState = "running" | "done" | "failed" | "cancelled"

SearchField = "name" | "content" | "transform" | "transcript" | "path"

# Zorv Voice — Voice-to-Markdown Transcription
# ─── Enums ───
TransformStyle = "spellcheck" | "specs" | "code" | "docs" | "legal" | "story" | "summary" | "technical" | "business" | "meeting" | "email" | "dutch" | "french" | "arabic")schema";

constexpr std::string_view kSchemaRef = "#/components/schemas/";
// Shared by the inline timestamp and the qtime component, which have to agree. It checks digit
// positions, not ranges: "2025-13-45 99:99:99" matches. In the raw string the backslashes are
// single; JSON escaping doubles them in the output.
constexpr std::string_view kTimestampPattern = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)";

// A comment made only of U+2500 box-drawing characters: the top or bottom
// rule of a section banner.
bool is_rule_line(std::string_view text) {
  // Three bytes in UTF-8, hence the step of the loop: a rule of 79 characters is 237 bytes.
  constexpr std::string_view kRule = "\u2500";
  // Without this, an empty comment would skip the loop, count as a rule and open a banner.
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size(); pos += kRule.size()) {
    // substr clamps at the end, so one or two leftover bytes compare unequal. "─── Enums ───"
    // fails at byte 9, its first space, and is therefore ordinary text.
    if (text.substr(pos, kRule.size()) != kRule) return false;
  }
  return true;
}

// The leading docs joined by spaces, leaving out section banners (a rule
// line, the lines under it and the next rule line). Empty when nothing is left.
std::string description_of(const std::vector<qschema::Comment>& docs) {
  std::string out;
  // Rule lines toggle this, so they work in pairs. The docs of Folder are a rule, "ROOT OBJECTS
  // ...", a rule and "Folder [rootobject]"; just the last is kept. After an opening rule, text is
  // dropped until the next rule.
  bool in_banner = false;
  for (const qschema::Comment& c : docs) {
    // Tested before the rule check, so a trailing comment can't open or close a banner.
    if (c.trailing) continue;
    if (is_rule_line(c.text)) {
      in_banner = !in_banner;
      continue;
    }
    if (in_banner) continue;
    // The separator depends on out, not on the position in docs, so skipped comments leave no
    // leading space.
    out += (out.empty() ? "" : " ") + c.text;
  }
  return out;
}

// Adds the member only when text is left: AudioFormat has just a banner above it and so gets no
// "description", not an empty one. target has to be an object or null, since indexing other JSON
// values by name throws.
void set_description(json& target, const std::vector<qschema::Comment>& docs) {
  if (std::string text = description_of(docs); !text.empty()) target["description"] = std::move(text);
}

// json reads a list of [string, value] pairs as an object, hence the doubled braces. The name is
// not looked up, so the link is written whether or not a type of that name exists.
json ref_schema(std::string_view name) { return {{"$ref", std::string(kSchemaRef) + std::string(name)}}; }

// Written out wherever a qtime occurs; such places do not link to the qtime component.
json timestamp_schema() {
  return {{"description", "UTC timestamp in format YYYY-MM-DD HH:MM:SS"},
          {"pattern", std::string(kTimestampPattern)},
          {"type", "string"}};
}

json qtime_component() {
  return {{"description", "UTC timestamp in format YYYY-MM-DD HH:MM:SS (internally u32 epoch seconds)"},
          {"examples", json::array({"2025-01-01 00:00:00", "2038-01-19 03:14:07"})},
          {"pattern", std::string(kTimestampPattern)},
          {"type", "string"}};
}

// v has the literal's own C++ type, so 2 stays a number and "x" a string. The parentheses matter:
// json{v} would wrap the value in an array.
json literal_json(const qschema::LiteralValue& value) {
  return std::visit([](const auto& v) { return json(v); }, value);
}

// The string values of members that are all string literals.
std::optional<json> string_enum(const std::vector<TypeExpr>& members) {
  json values = json::array();
  for (const TypeExpr& member : members) {
    const auto* literal = std::get_if<qschema::Literal>(&member.node);
    const auto* text = literal ? std::get_if<std::string>(&literal->value) : nullptr;
    // One member that is not a string literal rejects the whole union: "x" | 2 gives nullopt, and
    // union_schema falls back to anyOf.
    if (!text) return std::nullopt;
    values.push_back(*text);
  }
  return values;
}

// Builds the JSON Schemas of one document; remembers whether the qtime
// component is needed.
class SchemaWriter {
 public:
  json type_schema(const TypeExpr& type);
  json object_schema(const std::vector<qschema::Field>& fields);
  json component(const qschema::TypeDef& def);
  // Has its final value only after the last type_schema or component call for the document.
  bool qtime_used() const { return qtime_used_; }

 private:
  json primitive_schema(PrimitiveType type);
  json union_schema(const std::vector<TypeExpr>& members);

  // Set in primitive_schema and never cleared, so a writer belongs to one document.
  bool qtime_used_ = false;
};

// Widths are not kept: u8 and u64 give the same schema, and the minimum of 0 is what tells
// unsigned from signed.
json SchemaWriter::primitive_schema(PrimitiveType type) {
  switch (type) {
    case PrimitiveType::Bool: return {{"type", "boolean"}};
    case PrimitiveType::U8:
    case PrimitiveType::U16:
    case PrimitiveType::U32:
    case PrimitiveType::U64: return {{"minimum", 0}, {"type", "integer"}};
    case PrimitiveType::I8:
    case PrimitiveType::I16:
    case PrimitiveType::I32:
    case PrimitiveType::I64: return {{"type", "integer"}};
    case PrimitiveType::F32:
    case PrimitiveType::F64: return {{"type", "number"}};
    case PrimitiveType::Str:
    case PrimitiveType::Sid: return {{"type", "string"}};
    // Because nested types end up here too, a qtime inside a list, map or parameter also sets the
    // flag.
    case PrimitiveType::QTime: qtime_used_ = true; return timestamp_schema();
    // An empty schema accepts any value, so a primitive without a case above is left
    // unconstrained.
    default: return json::object();
  }
}

json SchemaWriter::union_schema(const std::vector<TypeExpr>& members) {
  // "wav" | "ogg" becomes {"enum":["wav","ogg"],"type":"string"}, values in source order.
  if (auto values = string_enum(members)) return {{"enum", std::move(*values)}, {"type", "string"}};
  // Mixed unions keep one schema per member: "x" | 2 becomes
  // {"anyOf":[{"const":"x"},{"const":2}]}.
  json any_of = json::array();
  for (const TypeExpr& member : members) any_of.push_back(type_schema(member));
  return {{"anyOf", std::move(any_of)}};
}

// Dispatches on the shape held in node. std::visit needs an overload for each alternative, so a
// new shape in the model has to be handled here before this compiles. The recursion enters
// element, value, field and member types but stops at a Reference, which is why a type that names
// itself does not loop.
json SchemaWriter::type_schema(const TypeExpr& type) {
  // A local struct has the access rights of the member function around it, so it may call the
  // private primitive_schema and union_schema through w.
  struct Visitor {
    SchemaWriter& w;
    json operator()(PrimitiveType p) const { return w.primitive_schema(p); }
    json operator()(const qschema::Reference& r) const { return ref_schema(r.name); }
    json operator()(const qschema::Literal& l) const { return {{"const", literal_json(l.value)}}; }
    json operator()(const qschema::ListType& l) const {
      return {{"items", w.type_schema(*l.element)}, {"type", "array"}};
    }
    json operator()(const qschema::MapType& m) const {
      // The key type is dropped, as JSON member names are strings: {str: i32} keeps just the
      // integer schema of its values.
      return {{"additionalProperties", w.type_schema(*m.value)}, {"type", "object"}};
    }
    json operator()(const qschema::ObjectType& o) const { return w.object_schema(o.fields); }
    json operator()(const qschema::TupleType& t) const {
      // Here items is an array with one schema per position, unlike the single schema of a list:
      // (f64, bool) gives number, then boolean.
      json items = json::array();
      for (const qschema::TupleElement& e : t.elements) items.push_back(w.type_schema(*e.type));
      return {{"items", std::move(items)}, {"type", "array"}};
    }
    json operator()(const qschema::UnionType& u) const { return w.union_schema(u.members); }
  };
  return std::visit(Visitor{*this}, type.node);
}

// Properties come out sorted by name, while required is an array and keeps source order: fields
// id, note?, tags, pair give the properties id, note, pair, tags and the required list id, tags,
// pair. That list is written even when empty. Comments on fields do not reach the output.
json SchemaWriter::object_schema(const std::vector<qschema::Field>& fields) {
  json properties = json::object();
  json required = json::array();
  for (const qschema::Field& field : fields) {
    properties[field.name] = type_schema(field.type);
    if (!field.optional) required.push_back(field.name);
  }
  return {{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

json SchemaWriter::component(const qschema::TypeDef& def) {
  json schema;
  if (const auto* based = std::get_if<qschema::BasedUnion>(&def.body)) {
    json values = json::array();
    for (const TypeExpr& member : based->members) {
      // Members that are not literals add nothing to the enum.
      if (const auto* literal = std::get_if<qschema::Literal>(&member.node))
        values.push_back(literal_json(literal->value));
    }
    // The base supplies the type and the literals narrow it: Level: u8 = 1 | 2 becomes type
    // integer, minimum 0, enum [1,2].
    schema = primitive_schema(based->base);
    schema["enum"] = std::move(values);
  } else {
    schema = type_schema(std::get<TypeExpr>(def.body));
  }
  // Title and description have to follow the branches, which assign schema as a whole and would
  // wipe them.
  schema["title"] = def.name;
  set_description(schema, def.docs);
  return schema;
}

// A parameter carries its own required flag, unlike a field, whose name goes into the list of its
// object: wait?: bool gives required false with a boolean schema.
json param_object(SchemaWriter& writer, const qschema::Param& param) {
  return {{"name", param.name}, {"required", !param.optional}, {"schema", writer.type_schema(param.type)}};
}

// The name is qualified and the summary is not, as in "VoiceService.search" and "search". A method
// without a return type still gets a result, with an empty schema.
json method_object(SchemaWriter& writer, const std::string& service, const qschema::MethodDef& method) {
  json params = json::array();
  for (const qschema::Param& param : method.params) params.push_back(param_object(writer, param));
  json result = {{"description", "Method result"},
                 {"name", "result"},
                 {"schema", method.returns ? writer.type_schema(*method.returns) : json::object()}};
  json object = {{"name", service + "." + method.name},
                 {"params", std::move(params)},
                 {"result", std::move(result)},
                 {"summary", method.name}};
  set_description(object, method.docs);
  return object;
}

// A null service is allowed and gives an empty title. Description and version are left out, not
// written as null, when the service has none.
json info_object(const qschema::ServiceDef* service) {
  json info = {{"title", service ? service->name : std::string()}};
  if (service && service->description) info["description"] = *service->description;
  if (service && service->version) info["version"] = *service->version;
  return info;
}

}  // namespace

// The tests pin the size of this text and compare the document made from it in full, so an edit to
// the schema has to be matched there.
std::string_view service_schema_text() { return kServiceSchema; }

std::string interface_document(const qschema::Schema& schema) {
  SchemaWriter writer;
  // Points into schema, which outlives its use here. Services after the first contribute no
  // methods.
  const qschema::ServiceDef* service = schema.services.empty() ? nullptr : &schema.services.begin()->second;
  json methods = json::array();
  if (service) {
    for (const qschema::MethodDef& method : service->methods)
      methods.push_back(method_object(writer, service->name, method));
  }
  json schemas = json::object();
  // Types are written whether or not a method refers to them.
  for (const auto& [name, def] : schema.types) schemas[name] = writer.component(def);
  // Has to come after both loops, since either can set the flag. In the built-in schema created_at
  // of Folder and Topic does so.
  if (writer.qtime_used()) schemas["qtime"] = qtime_component();
  const json document = {{"components", {{"schemas", std::move(schemas)}}},
                         {"info", info_object(service)},
                         {"methods", std::move(methods)},
                         {"openrpc", "1.3.2"}};
  // Replacing invalid UTF-8 (only possible in comments of a hand-made model)
  // keeps dump from throwing.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace zorv_voice
