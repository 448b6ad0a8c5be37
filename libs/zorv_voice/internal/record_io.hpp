#pragma once
// Reading and saving records for the voice operations: the store's errors
// turned into HandlerErrors, and whole-store scans that skip what cannot be
// read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/sid.hpp"
#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice::internal {

// A record with the sid text under which the store lists it.
template <class R>
struct Listed {
  std::string sid;
  R record;
};

// The record stored under sid_text, or nothing when the sid is malformed or
// the object is missing or unreadable. The record's sid is set to sid_text,
// the name of the object it was read from, so that saving it again replaces
// that object even when the object text carries another sid or none.
template <class R>
std::optional<R> read_record(const quarn::Store<R>& store, std::string_view sid_text) {
  auto record = store.get(sid_text);
  if (!record) return std::nullopt;
  if (auto sid = quarn::parse_sid(sid_text)) record->sid = *sid;
  return std::move(*record);
}

// Every readable record in listing order.
template <class R>
std::vector<Listed<R>> read_all(const quarn::Store<R>& store) {
  std::vector<Listed<R>> all;
  for (std::string& sid : store.list()) {
    if (auto record = read_record(store, sid)) all.push_back({std::move(sid), std::move(*record)});
  }
  return all;
}

// Saves the whole record; a failure is Internal with the store's text.
template <class R>
std::expected<void, HandlerError> save(const quarn::Store<R>& store, R& record) {
  auto saved = store.set(record);
  if (!saved) return std::unexpected(HandlerError::internal(saved.error().message()));
  return {};
}

// The not-found errors of the operations, one text each.
HandlerError topic_not_found(std::string_view topic_sid);
HandlerError folder_not_found(std::string_view folder_sid);
HandlerError audio_not_found(std::string_view filename);

// The record stored under the sid, or the not-found error (a malformed sid
// included).
std::expected<Topic, HandlerError> read_topic(const quarn::Store<Topic>& topics, std::string_view topic_sid);
std::expected<Folder, HandlerError> read_folder(const quarn::Store<Folder>& folders, std::string_view folder_sid);

}  // namespace zorv_voice::internal
