/*
 * Builds the state that requests run against, deriving the discovery answer and the table of
 * advertised method names once from the schema, so that no request has to parse the interface
 * document. Construction does not make the voice methods reachable: init_handlers() must fill the
 * handler slot afterwards.
 */
#include "voice_rpc/service_state.hpp"

#include <nlohmann/json.hpp>

#include "zorv_voice/service_schema.hpp"

namespace voice_rpc {
namespace {

// The document is the JSON writer's own output, so it always parses.
std::string compact(const std::string& document) {
  return nlohmann::json::parse(document).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The document's method names, each beside its lower-case form.
std::map<std::string, std::string, std::less<>> advertised_methods_of(const std::string& document) {
  std::map<std::string, std::string, std::less<>> names;
  // value() returns a copy, so the loop does not depend on the parsed temporary; a document
  // without "methods" gives an empty map.
  for (const auto& method : nlohmann::json::parse(document).value("methods", nlohmann::json::array())) {
    if (!method.contains("name") || !method["name"].is_string()) continue;
    std::string name = method["name"].get<std::string>();
    std::string lower = name;
    // Changes ASCII letters only, whatever the locale: "VoiceService.move_topic" becomes
    // "voiceservice.move_topic".
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    names.emplace(std::move(name), std::move(lower));
  }
  return names;
}

}  // namespace

// Members are initialised in the order the class declares them, so schema must come before
// interface_document, that before the two values derived from it, and data_dir and the stores
// before voice. The this-> prefix matters: the parameters of the same names have already been
// moved from.
ServiceState::ServiceState(std::filesystem::path data_dir, qschema::Schema schema,
                           quarn::Store<zorv_voice::Folder> folder_store, quarn::Store<zorv_voice::Topic> topic_store,
                           std::optional<std::filesystem::path> search_file,
                           std::optional<std::filesystem::path> trash_dir)
    : data_dir(std::move(data_dir)),
      schema(std::move(schema)),
      interface_document(zorv_voice::interface_document(this->schema)),
      discover_result(compact(interface_document)),
      advertised_methods(advertised_methods_of(interface_document)),
      folder_store(std::move(folder_store)),
      topic_store(std::move(topic_store)),
      voice(this->data_dir, this->folder_store, this->topic_store, std::move(search_file), std::move(trash_dir)) {}

// The pointer must not be null. The slot is handed a reference to the state that contains it, not
// a share in its ownership.
void init_handlers(const std::shared_ptr<ServiceState>& state) { state->handler_slot.fill(*state); }

}  // namespace voice_rpc
