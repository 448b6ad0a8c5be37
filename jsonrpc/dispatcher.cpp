/*
 * Turns a method name and its params into a call on the stores or the voice service, and the
 * outcome into a response. dispatch() runs call(), which finds the entry in a table built once,
 * binds the params to that entry's specs and runs its function. The order of the specs ties the
 * two together, because a handler reads its arguments by index. Object methods work on the state
 * passed in, voice methods on the state in the handler slot, and failures travel as plain text in
 * the error side of the result.
 */
#include "jsonrpc/dispatcher.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "jsonrpc/internal/generic_methods.hpp"
#include "jsonrpc/internal/params.hpp"
#include "jsonrpc/service_state.hpp"
#include "zorv_voice/record_json.hpp"
#include "zorv_voice/records.hpp"

namespace jsonrpc {
namespace {

using internal::ParamKind;
using internal::ParamSpec;
using internal::ParamValue;
using zorv_voice::Folder;
using zorv_voice::HandlerError;
using zorv_voice::Topic;
using zorv_voice::VoiceService;

using CallResult = std::expected<std::string, std::string>;
using Args = std::vector<ParamValue>;

// The argument must be bound as text: std::get throws std::bad_variant_access for any other
// alternative. Object parameters are read through here too, so they arrive as a string, not as a
// parsed value.
const std::string& text(const Args& args, size_t i) { return std::get<std::string>(args[i]); }

// Results as JSON text written here, records with sorted member names, so
// that the envelope takes them as they are; errors as their display text.
template <class T>
CallResult encode(const std::expected<T, HandlerError>& result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Quotes and escapes the string. The replace handler turns invalid UTF-8 into U+FFFD where the
    // default would throw; valid non-ASCII text stays unescaped.
    return nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return zorv_voice::sorted_json(*result);
  }
}

struct Method {
  std::string name;
  // Bound in this order, so text(a, 1) in a handler is the second entry; reordering these means
  // changing the handler too.
  std::vector<ParamSpec> params;
  bool voice;  // runs against the handler slot
  std::function<CallResult(const ServiceState&, const Args&)> call;
};

constexpr ParamSpec kSid{"sid", ParamKind::Text};
constexpr ParamSpec kObj{"obj", ParamKind::Object};
constexpr ParamSpec kTopicSid{"topic_sid", ParamKind::Text};
constexpr ParamSpec kFolderSid{"folder_sid", ParamKind::Text};

// Adds the six methods of one record type; family "folder" and verb "new" give "folder.new". The
// store is a pointer to member, applied to the state at call time, since the table is built once
// and shared by every state. With voice false these run without the handler slot, and their
// results do not go through encode().
template <class R>
void add_object_methods(std::vector<Method>& table, std::string_view family,
                        const quarn::Store<R> ServiceState::*store) {
  auto name = [family](std::string_view verb) { return std::string(family) + "." + std::string(verb); };
  table.push_back({name("new"), {}, false, [](const ServiceState&, const Args&) { return internal::object_new<R>(); }});
  table.push_back({name("get"), {kSid}, false, [store](const ServiceState& s, const Args& a) {
                     return internal::object_get(s.*store, text(a, 0));
                   }});
  table.push_back({name("set"), {kObj}, false, [store](const ServiceState& s, const Args& a) {
                     return internal::object_set(s.*store, text(a, 0));
                   }});
  table.push_back({name("delete"), {kSid}, false, [store](const ServiceState& s, const Args& a) {
                     return internal::object_delete(s.*store, text(a, 0));
                   }});
  table.push_back({name("list"), {}, false, [store](const ServiceState& s, const Args&) -> CallResult {
                     return internal::object_list(s.*store);
                   }});
  table.push_back({name("exists"), {kSid}, false, [store](const ServiceState& s, const Args& a) -> CallResult {
                     return internal::object_exists(s.*store, text(a, 0));
                   }});
}

void add_voice_methods(std::vector<Method>& table) {
  // Turns a handler that takes the service into one that takes a state, and sets the voice flag.
  // `s` is then the state from the handler slot, because call() passes that one for flagged
  // entries.
  auto voice = [&table](std::string name, std::vector<ParamSpec> params,
                        std::function<CallResult(const VoiceService&, const Args&)> call) {
    table.push_back({std::move(name), std::move(params), true,
                     [call = std::move(call)](const ServiceState& s, const Args& a) { return call(s.voice, a); }});
  };
  // No encode() here: its string branch would quote the text, and the client would get a JSON
  // string in place of the value.
  voice("voiceservice.list_all_topics", {}, [](const VoiceService& v, const Args&) -> CallResult {
    return v.list_all_topics_json();
  });
  voice("voiceservice.list_all_folders", {}, [](const VoiceService& v, const Args&) -> CallResult {
    return v.list_all_folders_json();
  });
  voice("voiceservice.create_topic", {{"name", ParamKind::Text}, {"parent_path", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.create_topic(text(a, 0), text(a, 1))); });
  voice("voiceservice.create_folder", {{"name", ParamKind::Text}, {"parent_path", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.create_folder(text(a, 0), text(a, 1))); });
  voice("voiceservice.rename_topic", {kTopicSid, {"new_name", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.rename_topic(text(a, 0), text(a, 1))); });
  voice("voiceservice.rename_folder", {kFolderSid, {"new_name", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.rename_folder(text(a, 0), text(a, 1))); });
  voice("voiceservice.move_topic", {kTopicSid, {"dest_path", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.move_topic(text(a, 0), text(a, 1))); });
  voice("voiceservice.move_folder", {kFolderSid, {"dest_path", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.move_folder(text(a, 0), text(a, 1))); });
  voice("voiceservice.delete_topic", {kTopicSid},
        [](const VoiceService& v, const Args& a) { return encode(v.delete_topic(text(a, 0))); });
  voice("voiceservice.delete_folder", {kFolderSid},
        [](const VoiceService& v, const Args& a) { return encode(v.delete_folder(text(a, 0))); });
  voice("voiceservice.reset_topic", {kTopicSid},
        [](const VoiceService& v, const Args& a) { return encode(v.reset_topic(text(a, 0))); });
  voice("voiceservice.save_content", {kTopicSid, {"content", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.save_content(text(a, 0), text(a, 1))); });
  voice("voiceservice.transform_content", {kTopicSid, {"style", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.transform_content(text(a, 0), text(a, 1))); });
  voice("voiceservice.get_audio_path", {kTopicSid},
        [](const VoiceService& v, const Args& a) { return encode(v.get_audio_path(text(a, 0))); });
  // The size is bound as a std::uint64_t, so it is read with that type; text() would throw on it.
  voice("voiceservice.register_audio",
        {kTopicSid, {"filename", ParamKind::Text}, {"format", ParamKind::Text}, {"size", ParamKind::Size}},
        [](const VoiceService& v, const Args& a) {
          return encode(v.register_audio(text(a, 0), text(a, 1), text(a, 2), std::get<std::uint64_t>(a[3])));
        });
  voice("voiceservice.delete_audio", {kTopicSid, {"filename", ParamKind::Text}},
        [](const VoiceService& v, const Args& a) { return encode(v.delete_audio(text(a, 0), text(a, 1))); });
}

// Built on the first call and constant afterwards. Initialisation of a local static is
// thread-safe, and since the vector never changes, pointers into it stay valid.
const std::vector<Method>& method_table() {
  static const std::vector<Method> table = [] {
    std::vector<Method> methods;
    add_object_methods<Folder>(methods, "folder", &ServiceState::folder_store);
    add_object_methods<Topic>(methods, "topic", &ServiceState::topic_store);
    add_voice_methods(methods);
    return methods;
  }();
  return table;
}

// Written by hand, not derived from the table: a method added or renamed there has to be changed
// here too, or the unknown-method message goes out of date.
constexpr std::string_view kAvailable =
    "folder.{new,get,set,delete,list,exists}, topic.{new,get,set,delete,list,exists}, "
    "voiceservice.list_all_topics, voiceservice.list_all_folders, voiceservice.create_topic, "
    "voiceservice.create_folder, voiceservice.rename_topic, voiceservice.rename_folder, "
    "voiceservice.move_topic, voiceservice.move_folder, voiceservice.delete_topic, "
    "voiceservice.delete_folder, voiceservice.reset_topic, voiceservice.save_content, "
    "voiceservice.transform_content, voiceservice.get_audio_path, voiceservice.register_audio, "
    "voiceservice.delete_audio";

// Exact, case-sensitive match by linear scan; null for an unknown name. The pointer leads into the
// static table, so the caller does not own it.
const Method* find_method(std::string_view name) {
  const auto& table = method_table();
  auto method = std::find_if(table.begin(), table.end(), [&](const Method& m) { return m.name == name; });
  return method == table.end() ? nullptr : &*method;
}

// Checks the name, then the parameters, then the handler slot. A voice call with bad parameters
// therefore reports those even when the handlers are not initialised.
CallResult call(const ServiceState& state, const RpcRequest& request) {
  const Method* method = find_method(request.method);
  if (method == nullptr) {
    return std::unexpected("Unknown method: " + request.method + ". Available: " + std::string(kAvailable));
  }
  auto args = internal::bind_params(request.params, method->params);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!method->voice) return method->call(state, *args);

  // `slot` has to live until the operation returns, since it holds the read lock under which
  // *slot.state is used.
  auto slot = state.handler_slot.read();
  if (slot.state == nullptr) return std::unexpected("Handler not initialized. Call init_handlers() first.");
  return method->call(*slot.state, *args);
}

}  // namespace

RpcResponse dispatch(const ServiceState& state, const RpcRequest& request) {
  CallResult result = call(state, request);
  // Returning on failure is what lets the lookup below go unchecked: success means the name was
  // found, so find_method() cannot give null there.
  if (!result) return {request.id, {}, false, std::move(result.error())};
  // The voice methods' results are JSON written by encode(); the generic
  // object methods give plain texts that the envelope still has to read.
  const bool written_json = find_method(request.method)->voice;
  return {request.id, std::move(*result), true, std::nullopt, written_json};
}

}  // namespace jsonrpc
