/*
 * Answers JSON-RPC calls through a table that ties each method name to its parameter specs and a
 * function. read() takes the request body and supplies the two answers that need no table row;
 * dispatch() finds the row for a call, binds the parameters and runs the function. Functions fetch
 * arguments by index, so the order of a row's specs and the indexes in its function must agree.
 * Object methods work on the stores of the given state, while voice methods need init_handlers()
 * to have filled the handler slot first.
 */
#include "voice_rpc/voice_rpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "voice_rpc/internal/object_methods.hpp"
#include "voice_rpc/internal/params.hpp"
#include "zorv_voice/record_json.hpp"
#include "zorv_voice/records.hpp"

namespace voice_rpc {
namespace {

using internal::ParamKind;
using internal::ParamSpec;
using internal::ParamValue;
using jsonrpc::Outcome;
using zorv_voice::Folder;
using zorv_voice::HandlerError;
using zorv_voice::Topic;

using Args = std::vector<ParamValue>;

// Index i must belong to a required Text or Object spec. bind_params() then guarantees a string
// there; on any other alternative std::get would throw. The index itself is not checked against
// the length.
const std::string& text(const Args& args, size_t i) { return std::get<std::string>(args[i]); }

// An optional text parameter: nothing when it was left out.
std::optional<std::string_view> maybe_text(const Args& args, size_t i) {
  // The view points into args, which dispatch() keeps until the method has returned. A string that
  // was sent empty still counts as given.
  if (const auto* value = std::get_if<std::string>(&args[i])) return *value;
  return std::nullopt;
}

// A result the service already wrote as compact JSON with sorted member names.
Outcome json_text(const std::expected<std::string, HandlerError>& result) {
  if (!result) return std::unexpected(result.error().message());
  // Passed on unchanged. encode() would treat the same std::string as plain text and quote it,
  // turning {"a":1} into "{\"a\":1}".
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
    // Writes the text as a quoted JSON string. With the replace handler, bytes that are not valid
    // UTF-8 become U+FFFD, where the default handler would throw.
    return nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return zorv_voice::sorted_json(*result);
  }
}

// One row of the method table. A voice method runs against the state in the
// handler slot, an object method straight on the state's store.
struct Method {
  // Compared exactly, including case; dispatch() handles other spellings through the advertised
  // names.
  std::string name;
  // The position of a spec here is the index at which run finds its value.
  std::vector<ParamSpec> params;
  // Also decides whether dispatch() marks a successful result as finished JSON.
  bool voice;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get all they
  // need from the two arguments.
  Outcome (*run)(const ServiceState&, const Args&);
};

// Specs shared by several rows. The name is both the member looked up in params and the name shown
// in the error text. With no third value they stay required, which text() relies on.
constexpr ParamSpec kSid{"sid", ParamKind::Text};
// The record arrives as one string, bound just like Text; the Object kind only selects a different
// message when it is missing.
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
  // Any type other than Folder takes the topic branch, so a further record type needs a branch of
  // its own.
  if constexpr (std::is_same_v<R, Folder>) {
    return state.folder_store;
  } else {
    return state.topic_store;
  }
}

// new, get, set, delete, list and exists of one stored record type.
template <class R>
void add_object_methods(std::vector<Method>& table, std::string_view family) {
  // Joins family and verb with a dot: "folder" and "new" give "folder.new".
  auto name = [family](std::string_view verb) { return std::string(family) + "." + std::string(verb); };
  // The false in these rows makes dispatch() run them on its own state without looking at the
  // handler slot, so they work before init_handlers().
  table.push_back({name("new"), {}, false, [](const ServiceState&, const Args&) -> Outcome {
                     return internal::object_new<R>();
                   }});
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
  // Adds the prefix and the voice flag to every row, so the names below are given without
  // "voiceservice.". Writing out the function pointer type lets each lambda convert to it
  // implicitly.
  auto voice = [&table](std::string name, std::vector<ParamSpec> params, Outcome (*run)(S, A)) {
    table.push_back({"voiceservice." + name, std::move(params), true, run});
  };
  // The stated return type makes the lambda fit the table's function pointer, whatever type the
  // service call itself returns.
  voice("list_all_topics", {}, [](S s, A) -> Outcome { return s.voice.list_all_topics_json(); });
  voice("list_all_folders", {}, [](S s, A) -> Outcome { return s.voice.list_all_folders_json(); });
  voice("create_topic", {kName, kParentPath}, [](S s, A a) { return encode(s.voice.create_topic(text(a, 0), text(a, 1))); });
  voice("create_folder", {kName, kParentPath},
        [](S s, A a) { return encode(s.voice.create_folder(text(a, 0), text(a, 1))); });
  voice("rename_topic", {kTopicSid, kNewName}, [](S s, A a) { return encode(s.voice.rename_topic(text(a, 0), text(a, 1))); });
  voice("rename_folder", {kFolderSid, kNewName},
        [](S s, A a) { return encode(s.voice.rename_folder(text(a, 0), text(a, 1))); });
  voice("move_topic", {kTopicSid, kDestPath}, [](S s, A a) { return encode(s.voice.move_topic(text(a, 0), text(a, 1))); });
  voice("move_folder", {kFolderSid, kDestPath}, [](S s, A a) { return encode(s.voice.move_folder(text(a, 0), text(a, 1))); });
  voice("delete_topic", {kTopicSid}, [](S s, A a) { return encode(s.voice.delete_topic(text(a, 0))); });
  voice("delete_folder", {kFolderSid}, [](S s, A a) { return encode(s.voice.delete_folder(text(a, 0))); });
  voice("reset_topic", {kTopicSid}, [](S s, A a) { return encode(s.voice.reset_topic(text(a, 0))); });
  voice("save_content", {kTopicSid, {"content", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.save_content(text(a, 0), text(a, 1))); });
  voice("transform_content", {kTopicSid, {"style", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.transform_content(text(a, 0), text(a, 1))); });
  voice("restore_transform", {kTopicSid, {"style", ParamKind::Text}, {"markdown", ParamKind::Text}},
        [](S s, A a) { return encode(s.voice.restore_transform(text(a, 0), text(a, 1), text(a, 2))); });
  voice("get_audio_path", {kTopicSid}, [](S s, A a) { return encode(s.voice.get_audio_path(text(a, 0))); });
  voice("register_audio", {kTopicSid, kFilename, {"format", ParamKind::Text}, {"size", ParamKind::Size}},
        [](S s, A a) {
          // Size is required in this row, so bind_params() has put an unsigned integer at index 3
          // and std::get cannot fail.
          return encode(s.voice.register_audio(text(a, 0), text(a, 1), text(a, 2), std::get<std::uint64_t>(a[3])));
        });
  voice("delete_audio", {kTopicSid, kFilename}, [](S s, A a) { return encode(s.voice.delete_audio(text(a, 0), text(a, 1))); });
  voice("get_by_path", {kPath}, [](S s, A a) -> Outcome { return s.voice.get_by_path_json(text(a, 0)); });
  voice("list_children", {kPath}, [](S s, A a) -> Outcome { return s.voice.list_children_json(text(a, 0)); });
  voice("get_by_sid", {kSid}, [](S s, A a) -> Outcome { return s.voice.get_by_sid_json(text(a, 0)); });
  // The three optional parameters always occupy indexes 2 to 4, given or not, so a call with only
  // content_mode still finds it at 4.
  voice("transcribe_audio",
        {kTopicSid, kFilename, {"language", ParamKind::Text, true}, {"engine", ParamKind::Text, true},
         {"content_mode", ParamKind::Text, true}},
        [](S s, A a) {
          return json_text(s.voice.transcribe_audio(text(a, 0), text(a, 1), maybe_text(a, 2), maybe_text(a, 3),
                                                    maybe_text(a, 4)));
        });
  voice("transcription_status", {kJobId}, [](S s, A a) { return json_text(s.voice.transcription_status(text(a, 0))); });
  voice("cancel_transcription", {kJobId}, [](S s, A a) { return json_text(s.voice.cancel_transcription(text(a, 0))); });
  voice("get_transcript", {kTopicSid, kFilename},
        [](S s, A a) { return json_text(s.voice.get_transcript(text(a, 0), text(a, 1))); });
  voice("search", {{"query", ParamKind::Text}, {"folder", ParamKind::Text, true}, {"limit", ParamKind::Size, true}},
        [](S s, A a) {
          // Null when limit was left out, which is passed on as nullopt. An explicit 0 is passed
          // on as 0 and so stays distinct from no limit.
          const auto* limit = std::get_if<std::uint64_t>(&a[2]);
          return json_text(s.voice.search(text(a, 0), maybe_text(a, 1),
                                          limit != nullptr ? std::optional(*limit) : std::nullopt));
        });
}

const std::vector<Method>& method_table() {
  // Built on the first call and constant afterwards. C++ makes this initialisation safe when
  // several threads arrive at once, and the iterators that dispatch() takes stay valid because the
  // vector never changes.
  static const std::vector<Method> table = [] {
    std::vector<Method> methods;
    add_object_methods<Folder>(methods, "folder");
    add_object_methods<Topic>(methods, "topic");
    add_voice_methods(methods);
    return methods;
  }();
  return table;
}

// Fixed text of the unknown-method answer.
constexpr std::string_view kAvailable =
    "folder.{new,get,set,delete,list,exists}, topic.{new,get,set,delete,list,exists}, "
    "voiceservice.list_all_topics, voiceservice.list_all_folders, voiceservice.create_topic, "
    "voiceservice.create_folder, voiceservice.rename_topic, voiceservice.rename_folder, "
    "voiceservice.move_topic, voiceservice.move_folder, voiceservice.delete_topic, "
    "voiceservice.delete_folder, voiceservice.reset_topic, voiceservice.save_content, "
    "voiceservice.transform_content, voiceservice.get_audio_path, voiceservice.register_audio, "
    "voiceservice.delete_audio";

// Finished JSON text, not a string still to be quoted.
constexpr std::string_view kHealthResult = R"({"status":"ok"})";

}  // namespace

std::variant<std::string, jsonrpc::Call> read(const ServiceState& state, std::string_view body) {
  // Neither name has a row in the method table, so dispatch() would call them unknown. The
  // discover text was prepared when the state was built, and the health text is constant, so
  // neither depends on the handler slot.
  const jsonrpc::FixedAnswer fixed[] = {{"rpc.discover", state.discover_result}, {"rpc.health", kHealthResult}};
  return jsonrpc::read(body, fixed);
}

Outcome dispatch(const ServiceState& state, const jsonrpc::Call& call) {
  const auto& table = method_table();
  // The exact row name is tried first. If the document advertises "VoiceService.move_topic", that
  // spelling misses here and is found through the map as "voiceservice.move_topic";
  // "VOICESERVICE.move_topic" matches neither and is unknown.
  auto method = std::ranges::find(table, call.method, &Method::name);
  // A name the interface document advertises, exactly as it spells it,
  // names the row of its lower-case form.
  if (auto advertised = state.advertised_methods.find(call.method);
      method == table.end() && advertised != state.advertised_methods.end()) {
    // Can still end at table.end(), when the document advertises a name that has no row; the check
    // below then answers it as unknown.
    method = std::ranges::find(table, advertised->second, &Method::name);
  }
  if (method == table.end()) {
    return std::unexpected("Unknown method: " + call.method + ". Available: " + std::string(kAvailable));
  }
  // Binding comes before the slot check, so wrong parameters are reported even while the handler
  // is not initialised.
  auto args = internal::bind_params(call.params, method->params);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!method->voice) return method->run(state, *args);

  auto slot = state.handler_slot.read();
  // From here on a voice method uses the state found in the slot, not the one passed in.
  if (slot.state == nullptr) return std::unexpected("Handler not initialized. Call init_handlers() first.");
  // The voice methods' results are JSON written by encode() or the service;
  // the object methods give plain texts that the envelope still has to read.
  Outcome outcome = method->run(*slot.state, *args);
  // Only a success has a value to mark; an error is returned as plain text.
  if (outcome) outcome->json = true;
  return outcome;
}

}  // namespace voice_rpc
