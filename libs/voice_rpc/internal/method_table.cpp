/*
 * Binds each method name and its parameter list to the call that answers it, and derives the
 * unknown-method text and the comparison with the schema from the same rows. A row's function
 * reads its arguments by index, so the indices in each lambda must follow the order of that row's
 * ParamSpec list, which is the order bind_params fills. Object rows go through the templates of
 * object_methods.hpp to a store; voice rows call the service in state.voice, and encode() or
 * json_text() turns most of its results into an Outcome. The table is built on first use and only
 * read afterwards.
 */
#include "voice_rpc/internal/method_table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "voice_rpc/internal/object_methods.hpp"
#include "zorv_voice/record_json.hpp"
#include "zorv_voice/records.hpp"

namespace voice_rpc::internal {
namespace {

using jsonrpc::Outcome;
using zorv_voice::Folder;
using zorv_voice::HandlerError;
using zorv_voice::Topic;

// Only for required Text and Object parameters: std::get throws when the slot holds another
// alternative, such as the monostate of an optional one left out. The reference points into args.
const std::string& text(const Args& args, size_t i) { return std::get<std::string>(args[i]); }

// An optional flag: `otherwise` when it was left out.
bool flag(const Args& args, size_t i, bool otherwise) {
  // A parameter left out or sent as null is bound as monostate, for which get_if gives null.
  if (const auto* value = std::get_if<bool>(&args[i])) return *value;
  return otherwise;
}

// An optional text parameter: nothing when it was left out.
std::optional<std::string_view> maybe_text(const Args& args, size_t i) {
  // The view points into the string held by args, so it must not outlive them. An empty string
  // that was sent is still a value, distinct from nullopt.
  if (const auto* value = std::get_if<std::string>(&args[i])) return *value;
  return std::nullopt;
}

// A result the service already wrote as compact JSON with sorted member names.
Outcome json_text(const std::expected<std::string, HandlerError>& result) {
  // The text passes through untouched; encode() would take its string branch and quote the whole
  // JSON as one string.
  if (!result) return std::unexpected(result.error().message());
  return *result;
}

// Results as JSON text written here, records with sorted member names, so
// that the envelope takes them as they are (see dispatch()); errors as their
// message().
template <class T>
Outcome encode(const std::expected<T, HandlerError>& result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(*result ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    // No indentation, and non-ASCII characters stay as they are. With `replace`, invalid UTF-8
    // becomes U+FFFD, where the default handler would throw.
    return nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return zorv_voice::sorted_json(*result);
  }
}

// The name in a spec is the key bind_params looks up in the call and, for voice rows, the name
// schema_mismatches compares with the schema, so a change here changes the interface.
constexpr ParamSpec kSid{"sid", ParamKind::Text};
// Bound as a string just like Text, but its absence has a message of its own in bind_params.
constexpr ParamSpec kObj{"obj", ParamKind::Object};
constexpr ParamSpec kTopicSid{"topic_sid", ParamKind::Text};
constexpr ParamSpec kFolderSid{"folder_sid", ParamKind::Text};
constexpr ParamSpec kName{"name", ParamKind::Text};
constexpr ParamSpec kParentPath{"parent_path", ParamKind::Text};
constexpr ParamSpec kNewName{"new_name", ParamKind::Text};
constexpr ParamSpec kDestPath{"dest_path", ParamKind::Text};
constexpr ParamSpec kFilename{"filename", ParamKind::Text};
constexpr ParamSpec kPath{"path", ParamKind::Text};
constexpr ParamSpec kJobId{"job_id", ParamKind::Text};

template <class R>
const quarn::Store<R>& store_of(const ServiceState& state) {
  // Every type but Folder falls to topic_store, so a further record type needs its own branch.
  if constexpr (std::is_same_v<R, Folder>) {
    return state.folder_store;
  } else {
    return state.topic_store;
  }
}

// new, get, set, delete, list and exists of one stored record type.
template <class R>
void add_object_methods(std::vector<Method>& table, std::string_view family) {
  // The order of the rows below is the order of the verbs in available_text().
  auto name = [family](std::string_view verb) { return std::string(family) + "." + std::string(verb); };
  // The `false` marks an object row, which available_text() gathers into its family and
  // schema_mismatches() skips. The lambdas capture nothing, as they must to convert to the plain
  // function pointer in Method; the record type comes from R.
  table.push_back(
      {name("new"), {}, false, [](const ServiceState&, const Args&) -> Outcome { return internal::object_new<R>(); }});
  table.push_back({name("get"), {kSid}, false, [](const ServiceState& s, const Args& a) -> Outcome {
                     return internal::object_get(store_of<R>(s), text(a, 0));
                   }});
  table.push_back({name("set"), {kObj}, false, [](const ServiceState& s, const Args& a) -> Outcome {
                     return internal::object_set(store_of<R>(s), text(a, 0));
                   }});
  table.push_back({name("delete"), {kSid}, false, [](const ServiceState& s, const Args& a) -> Outcome {
                     return internal::object_delete(store_of<R>(s), text(a, 0));
                   }});
  table.push_back({name("list"), {}, false, [](const ServiceState& s, const Args&) -> Outcome {
                     return internal::object_list(store_of<R>(s));
                   }});
  table.push_back({name("exists"), {kSid}, false, [](const ServiceState& s, const Args& a) -> Outcome {
                     return internal::object_exists(store_of<R>(s), text(a, 0));
                   }});
}

// The lists are answered in the buffer they were written into.
static_assert(zorv_voice::kWrapRoom >= jsonrpc::kEnvelopeRoom);

// The voiceservice.* rows, in the order of the service block of the schema.
void add_voice_methods(std::vector<Method>& table) {
  using S = const ServiceState&;
  using A = const Args&;
  // The fields after `run` keep their defaults: no run_watched, not slow, listed Fixed.
  auto voice = [&table](std::string name, std::vector<ParamSpec> params, Outcome (*run)(S, A)) {
    table.push_back({"voiceservice." + name, std::move(params), true, run});
  };
  // A method added after the unknown-method text was fixed: the interface
  // document describes it, that text does not name it.
  auto added = [&table](std::string name, std::vector<ParamSpec> params, Outcome (*run)(S, A)) {
    // By position after `run`: no run_watched, not slow, then the listing.
    table.push_back({"voiceservice." + name, std::move(params), true, run, nullptr, false, Listing::DocumentOnly});
  };
  // The return type is spelled out so that the lambda fits the function pointer whatever the
  // service call returns; encode() and json_text() already give an Outcome.
  voice("list_all_topics", {}, [](S s, A) -> Outcome { return s.voice.list_all_topics_json(); });
  voice("list_all_folders", {}, [](S s, A) -> Outcome { return s.voice.list_all_folders_json(); });
  voice("create_topic", {kName, kParentPath},
        [](S s, A a) { return encode(s.voice.create_topic(text(a, 0), text(a, 1))); });
  voice("create_folder", {kName, kParentPath},
        [](S s, A a) { return encode(s.voice.create_folder(text(a, 0), text(a, 1))); });
  voice("rename_topic", {kTopicSid, kNewName},
        [](S s, A a) { return encode(s.voice.rename_topic(text(a, 0), text(a, 1))); });
  voice("rename_folder", {kFolderSid, kNewName},
        [](S s, A a) { return encode(s.voice.rename_folder(text(a, 0), text(a, 1))); });
  voice("move_topic", {kTopicSid, kDestPath},
        [](S s, A a) { return encode(s.voice.move_topic(text(a, 0), text(a, 1))); });
  voice("move_folder", {kFolderSid, kDestPath},
        [](S s, A a) { return encode(s.voice.move_folder(text(a, 0), text(a, 1))); });
  voice("delete_topic", {kTopicSid}, [](S s, A a) { return encode(s.voice.delete_topic(text(a, 0))); });
  voice("delete_folder", {kFolderSid}, [](S s, A a) { return encode(s.voice.delete_folder(text(a, 0))); });
  voice("reset_topic", {kTopicSid}, [](S s, A a) { return encode(s.voice.reset_topic(text(a, 0))); });
  voice("save_content", {kTopicSid, {"content", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.save_content(text(a, 0), text(a, 1))); });
  voice("transform_content", {kTopicSid, {"style", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.transform_content(text(a, 0), text(a, 1))); });
  // Marks the row pushed last, transform_content, so this line must stay directly after it.
  table.back().slow = true;
  added("restore_transform", {kTopicSid, {"style", ParamKind::Text}, {"markdown", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.restore_transform(text(a, 0), text(a, 1), text(a, 2))); });
  voice("get_audio_path", {kTopicSid}, [](S s, A a) { return encode(s.voice.get_audio_path(text(a, 0))); });
  // A Size is bound as std::uint64_t, so it is read with std::get; text() would throw on it.
  voice("register_audio", {kTopicSid, kFilename, {"format", ParamKind::Text}, {"size", ParamKind::Size}}, [](S s, A a) {
    return encode(s.voice.register_audio(text(a, 0), text(a, 1), text(a, 2), std::get<std::uint64_t>(a[3])));
  });
  voice("delete_audio", {kTopicSid, kFilename},
        [](S s, A a) { return encode(s.voice.delete_audio(text(a, 0), text(a, 1))); });
  added("get_by_path", {kPath}, [](S s, A a) -> Outcome { return s.voice.get_by_path_json(text(a, 0)); });
  added("list_children", {kPath}, [](S s, A a) -> Outcome { return s.voice.list_children_json(text(a, 0)); });
  added("get_by_sid", {kSid}, [](S s, A a) -> Outcome { return s.voice.get_by_sid_json(text(a, 0)); });
  // Written out in full because it has run_watched in place of `run`. With `run` null, whoever
  // calls a row has to check which of the two is set.
  table.push_back({"voiceservice.transcribe_audio",
                   {kTopicSid,
                    kFilename,
                    {"language", ParamKind::Text, true},
                    {"engine", ParamKind::Text, true},
                    {"content_mode", ParamKind::Text, true},
                    {"wait", ParamKind::Flag, true}},
                   true,
                   nullptr,
                   [](S s, A a, const std::atomic<bool>* hung_up) {
                     // A call with only topic_sid and filename has monostate in slots 2 to 5, so
                     // the service gets three times nullopt and wait = false.
                     return json_text(s.voice.transcribe_audio(text(a, 0), text(a, 1), maybe_text(a, 2),
                                                               maybe_text(a, 3), maybe_text(a, 4), flag(a, 5, false),
                                                               hung_up));
                   },
                   true,
                   Listing::DocumentOnly});
  added("transcription_status", {kJobId}, [](S s, A a) { return json_text(s.voice.transcription_status(text(a, 0))); });
  added("cancel_transcription", {kJobId}, [](S s, A a) { return json_text(s.voice.cancel_transcription(text(a, 0))); });
  added("get_transcript", {kTopicSid, kFilename},
        [](S s, A a) { return json_text(s.voice.get_transcript(text(a, 0), text(a, 1))); });
  added("search", {{"query", ParamKind::Text}, {"folder", ParamKind::Text, true}, {"limit", ParamKind::Size, true}},
        [](S s, A a) {
          // Null when the limit was left out, which keeps that case apart from a limit of 0.
          const auto* limit = std::get_if<std::uint64_t>(&a[2]);
          return json_text(
              s.voice.search(text(a, 0), maybe_text(a, 1), limit != nullptr ? std::optional(*limit) : std::nullopt));
        });
  added("device_status", {}, [](S s, A) -> Outcome { return s.voice.device_status_json(); });
}

}  // namespace

const std::vector<Method>& method_table() {
  // A function-local static is initialised once even when several threads make the first call, and
  // the reference stays good until the program's static objects are destroyed.
  static const std::vector<Method> table = [] {
    std::vector<Method> methods;
    // available_text() closes a family as soon as another name or a voice row comes, so the rows
    // of one family must stay together.
    add_object_methods<Folder>(methods, "folder");
    add_object_methods<Topic>(methods, "topic");
    add_voice_methods(methods);
    return methods;
  }();
  return table;
}

// Works in one pass: verbs are gathered while rows of the same family follow each other, and the
// group is written out when the family ends.
std::string available_text() {
  std::string text;
  auto add = [&text](std::string_view item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  std::string family;  // the object family being gathered, with its verbs so far
  std::string verbs;
  for (const Method& method : method_table()) {
    // Skipped before any grouping, so such a row neither adds an item nor ends a family.
    if (method.listing != Listing::Fixed) continue;
    if (method.voice) {
      // The first voice row writes out the last family; clearing it keeps later voice rows from
      // writing it again.
      if (!family.empty()) add(family + ".{" + verbs + "}");
      family.clear();
      add(method.name);
      continue;
    }
    // "folder.get" has its dot at 6, which gives family "folder" and verb "get".
    const auto dot = method.name.find('.');
    const std::string name = method.name.substr(0, dot);
    // At "topic.new" the family is still "folder", so "folder.{new,get,set,delete,list,exists}" is
    // added and the verbs start afresh.
    if (name != family) {
      if (!family.empty()) add(family + ".{" + verbs + "}");
      family = name;
      verbs.clear();
    }
    verbs += (verbs.empty() ? "" : ",") + method.name.substr(dot + 1);
  }
  // Needed only when no listed voice row follows the last family; otherwise it is already empty
  // here.
  if (!family.empty()) add(family + ".{" + verbs + "}");
  return text;
}

// Compares both ways: each voice row against the schema's methods, then each schema method against
// the rows, so that a method missing on either side is found.
std::vector<std::string> schema_mismatches(const qschema::Schema& schema) {
  // Must equal the prefix add_voice_methods() puts on its rows, since its 13 characters are cut
  // off unchecked below.
  constexpr std::string_view kPrefix = "voiceservice.";
  std::vector<std::string> found;
  std::vector<const qschema::MethodDef*> defs;
  // The methods of all services go into one list and are matched by method name alone. The
  // pointers lead into `schema`, which outlives them.
  for (const auto& [name, service] : schema.services) {
    for (const qschema::MethodDef& def : service.methods) defs.push_back(&def);
  }
  // The schema's type of a parameter of this kind.
  auto type_of = [](ParamKind kind) -> std::optional<qschema::PrimitiveType> {
    switch (kind) {
      case ParamKind::Text: return qschema::PrimitiveType::Str;
      case ParamKind::Size: return qschema::PrimitiveType::U64;
      case ParamKind::Flag: return qschema::PrimitiveType::Bool;
      // Has no counterpart in the schema: the nullopt equals no primitive type, so a voice row
      // with such a parameter would be reported.
      case ParamKind::Object: break;
    }
    return std::nullopt;
  };
  for (const Method& method : method_table()) {
    if (!method.voice) continue;
    const std::string name = method.name.substr(kPrefix.size());
    auto def = std::ranges::find_if(defs, [&](const qschema::MethodDef* d) { return d->name == name; });
    if (def == defs.end()) {
      found.push_back(method.name + " is not in the schema");
      continue;
    }
    const auto& params = (*def)->params;
    // Different counts end the comparison here, because the loop below uses one index for both
    // lists.
    if (params.size() != method.params.size()) {
      found.push_back(method.name + ": parameters " + std::to_string(method.params.size()) + " in the table, " +
                      std::to_string(params.size()) + " in the schema");
      continue;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const ParamSpec& spec = method.params[i];
      // Null when the schema's type is not a primitive. That counts as a difference, and it is
      // tested before the pointer is read.
      const auto* primitive = std::get_if<qschema::PrimitiveType>(&params[i].type.node);
      if (params[i].name != spec.name || params[i].optional != spec.optional || primitive == nullptr ||
          type_of(spec.kind) != *primitive) {
        // One text per parameter, however many of its properties differ, with positions counted
        // from 1.
        found.push_back(method.name + ": parameter " + std::to_string(i + 1) + " (" + std::string(spec.name) +
                        ") differs from the schema's " + params[i].name);
      }
    }
  }
  for (const qschema::MethodDef* def : defs) {
    const std::string name = std::string(kPrefix) + def->name;
    // Looks for the full name, prefix included, as the rows hold it.
    if (std::ranges::find(method_table(), name, &Method::name) == method_table().end()) {
      found.push_back(name + " is in the schema but has no row");
    }
  }
  return found;
}

}  // namespace voice_rpc::internal
