#pragma once
// The one shared state of the running service, built once at start-up and
// handed to every request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/mutex.hpp"
#include "qschema/schema.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/records.hpp"
#include "zorv_voice/voice_service.hpp"

namespace voice_rpc {

struct ServiceState;

// The state that voice methods run against: empty until init_handlers
// fills it, then filled for the life of the process. Readers (every voice
// call, for its whole duration) do not block each other.
class HandlerSlot {
 public:
  // A read-locked view of the slot, holding the read lock for its life;
  // `state` is null while the slot is empty.
  struct ReadGuard {
    explicit ReadGuard(const HandlerSlot& slot) : lock(slot.mutex_), state(slot.state_) {}
    core::ReaderLock lock;
    const ServiceState* const state;
  };
  void fill(const ServiceState& state) ZORV_EXCLUDES(mutex_) {
    core::WriterLock lock(mutex_);
    state_ = &state;
  }

 private:
  mutable core::SharedMutex mutex_;
  const ServiceState* state_ ZORV_GUARDED_BY(mutex_) = nullptr;
};

// Owns the stores, the parsed schema and the interface document written from
// it; not copyable or movable, since the voice service and the handler slot
// refer into it. Shared through a std::shared_ptr by the serving loop and
// every connection.
struct ServiceState {
  // `search_file`: the search index's file (none: search is off);
  // `trash_dir`: given on a device of a shared store (see VoiceService).
  ServiceState(std::filesystem::path data_dir, qschema::Schema schema, quarn::Store<zorv_voice::Folder> folder_store,
               quarn::Store<zorv_voice::Topic> topic_store,
               std::optional<std::filesystem::path> search_file = std::nullopt,
               std::optional<std::filesystem::path> trash_dir = std::nullopt);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const std::filesystem::path data_dir;
  const qschema::Schema schema;
  // The schema's OpenRPC document as /openrpc.json serves it (two-space
  // indentation), and the same as compact JSON, the result of rpc.discover.
  const std::string interface_document;
  const std::string discover_result;
  // The method names the document lists ("VoiceService.create_topic"), each
  // with the name the method table knows it by: the same in lower case.
  const std::map<std::string, std::string, std::less<>> advertised_methods;
  const quarn::Store<zorv_voice::Folder> folder_store;
  const quarn::Store<zorv_voice::Topic> topic_store;
  const zorv_voice::VoiceService voice;
  HandlerSlot handler_slot;
};

// Fills the handler slot with the state. Called once at start-up, before
// the socket is bound.
void init_handlers(const std::shared_ptr<ServiceState>& state);

// Why the service could not be opened: the step that failed, and its
// module's own message.
struct OpenError {
  enum class Kind {
    DataDir,  // the data directory could not be made or used
    Schema,   // the built-in schema did not parse
    Store,    // a store could not be opened or prepared, or this device's contributor id is wrong
  };
  Kind kind;
  std::string detail;
  std::string message() const { return detail; }
};

// Opens the service: the data directory (made when missing), the built-in
// schema and the two stores, in that order, with the search index's file
// unless search is off; the state is registered with the handler slot
// (init_handlers).
std::expected<std::shared_ptr<ServiceState>, OpenError> open_service();

// The one-time, offline preparation of the data directory's store for
// several devices (the service stopped): `contributors` sids in each
// stride, a counter for each of `devices` above every sid in use. Gives
// the report to print: the directory, the highest sid found, the stride,
// each counter written, the counters removed.
std::expected<std::string, OpenError> migrate_devices(std::uint16_t contributors,
                                                      std::span<const std::uint16_t> devices);

// The service descriptor served at /.well-known/zorvservice.json.
std::string_view service_descriptor();

// Test builds only: the largest upload a transcription provider is sent,
// so that the tests can make a recording cross it cheaply.
void set_provider_upload_limit(std::size_t bytes);

}  // namespace voice_rpc
