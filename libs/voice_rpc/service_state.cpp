/*
 * Builds the state that requests run against, and prepares a store for use by several devices.
 * open_service runs its steps in a fixed order and stops at the first failure with an OpenError:
 * data directory, schema, contributor id, folder store, topic store, then the state object and its
 * handler slot. The constructor derives the interface document, its compact form and the
 * method-name map from the schema once, so requests only read them. migrate_devices works on the
 * data directory alone and builds no ServiceState.
 */
#include "voice_rpc/service_state.hpp"

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "quarn/migration.hpp"
#include "quarn/sid.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/service_descriptor.hpp"
#include "zorv_voice/service_schema.hpp"
#include "zorv_voice/upload_limit.hpp"

namespace voice_rpc {
namespace {

// The document is the JSON writer's own output, so it always parses.
std::string compact(const std::string& document) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw; -1 puts the whole document on one line.
  return nlohmann::json::parse(document).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The document's method names, each beside its lower-case form.
std::map<std::string, std::string, std::less<>> advertised_methods_of(const std::string& document) {
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& method : nlohmann::json::parse(document).value("methods", nlohmann::json::array())) {
    if (!method.contains("name") || !method["name"].is_string()) continue;
    std::string name = method["name"].get<std::string>();
    std::string lower = name;
    // Only A to Z change, whatever the locale: "VoiceService.create_topic" becomes
    // "voiceservice.create_topic".
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    names.emplace(std::move(name), std::move(lower));
  }
  return names;
}

}  // namespace

// Members are initialised in the order the header declares them, and later ones read earlier ones:
// the document needs the schema, the two values after it need the document, and voice needs the
// directory and both stores. A parameter that shares a member's name is already moved from by
// then, so this-> is what reaches the filled member.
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

// The slot keeps a plain pointer to the state that contains it, so filling it takes no share in
// the ownership.
void init_handlers(const std::shared_ptr<ServiceState>& state) { state->handler_slot.fill(*state); }

std::expected<std::shared_ptr<ServiceState>, OpenError> open_service() {
  // failed(kind) gives a function that reduces any module's error to its message and attaches the
  // kind.
  auto failed = [](OpenError::Kind kind) {
    return [kind](const auto& error) { return OpenError{kind, error.message()}; };
  };
  std::filesystem::path data_dir = TRY_MAP(zorv_voice::ensure_data_dir(), failed(OpenError::Kind::DataDir));
  qschema::Schema schema =
      TRY_MAP(qschema::parse_schema(zorv_voice::service_schema_text()), failed(OpenError::Kind::Schema));
  auto contributor_failed = [](std::string text) { return OpenError{OpenError::Kind::Store, std::move(text)}; };
  const std::optional<std::uint16_t> contributor = TRY_MAP(zorv_voice::contributor_id_from_env(), contributor_failed);
  auto folders = TRY_MAP(quarn::Store<zorv_voice::Folder>::open(data_dir.string(), contributor.value_or(0)),
                         failed(OpenError::Kind::Store));
  // It is the absent id that is refused, not the number 0: with num_contributors 3, no id ends
  // here, while an id explicitly set to 0 goes on.
  if (const auto shared_by = folders.config().num_contributors; !contributor && shared_by > 1) {
    // Two devices left at the default id would hand out the same sids.
    return std::unexpected(OpenError{OpenError::Kind::Store,
                                     "the store is shared by devices (num_contributors = " + std::to_string(shared_by) +
                                         "): set ZORV_CONTRIBUTOR_ID to this device's contributor id"});
  }
  auto topics = TRY_MAP(quarn::Store<zorv_voice::Topic>::open(data_dir.string(), contributor.value_or(0)),
                        failed(OpenError::Kind::Store));
  // A device given its contributor id shares the store through a file-sync
  // engine, and follows what the engine brings.
  std::optional<std::filesystem::path> trash;
  if (contributor) trash = zorv_voice::trash_dir();
  // data_dir is moved only now, because both stores above are opened from it.
  auto state = std::make_shared<ServiceState>(std::move(data_dir), std::move(schema), std::move(folders),
                                              std::move(topics), zorv_voice::search_index_file(), std::move(trash));
  init_handlers(state);
  return state;
}

std::expected<std::string, OpenError> migrate_devices(std::uint16_t contributors,
                                                      std::span<const std::uint16_t> devices) {
  auto data_dir = zorv_voice::ensure_data_dir();
  if (!data_dir) return std::unexpected(OpenError{OpenError::Kind::DataDir, data_dir.error().message()});
  auto result = quarn::migrate_contributors(*data_dir, contributors, devices);
  if (!result) return std::unexpected(OpenError{OpenError::Kind::Store, result.error().message()});
  std::string report = "data directory " + data_dir->string() + "\nhighest sid in use " +
                       quarn::to_text(quarn::Sid{result->highest, quarn::natural_length(result->highest)}) +
                       "\nnum_contributors " + std::to_string(result->config.num_contributors) + "\n";
  // One line for each counter, such as "device 2 counter 40".
  for (const auto& [id, counter] : result->counters) {
    report += "device " + std::to_string(id) + " counter " + std::to_string(counter) + "\n";
  }
  for (const std::uint16_t id : result->removed) report += "removed the counter of id " + std::to_string(id) + "\n";
  return report;
}

std::string_view service_descriptor() { return zorv_voice::service_descriptor(); }

void set_provider_upload_limit(std::size_t bytes) { zorv_voice::set_provider_upload_limit(bytes); }

}  // namespace voice_rpc
