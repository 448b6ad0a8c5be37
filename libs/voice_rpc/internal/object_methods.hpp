/*
 * Turns requests on stored records into store calls, with records passing as QTOML text in both
 * directions. Failures of the store or the conversion come back as message strings, ready to be
 * used as an Outcome's error.
 */
#pragma once
// new/get/set/delete/list/exists of a stored record type, on object text.
// They work on the store directly and know nothing of the folder tree.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qtoml/qtoml.hpp"
#include "quarn/store.hpp"

namespace voice_rpc::internal {

// Gives the text of a default-constructed record; nothing is stored.
template <class R>
std::expected<std::string, std::string> object_new() {
  auto text = qtoml::to_qtoml(R{});
  if (!text) return std::unexpected("Serialization error: " + text.error().message());
  return std::move(*text);
}

template <class R>
std::expected<std::string, std::string> object_get(const quarn::Store<R>& store, std::string_view sid) {
  auto record = store.get(sid);
  if (!record) return std::unexpected(record.error().message());
  auto text = qtoml::to_qtoml(*record);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// The text is parsed before the store is touched, so malformed text changes nothing. The answer is
// the sid the store returns.
template <class R>
std::expected<std::string, std::string> object_set(const quarn::Store<R>& store, std::string_view obj) {
  auto record = qtoml::from_qtoml<R>(obj);
  if (!record) return std::unexpected(record.error().message());
  auto sid = store.set(*record);
  if (!sid) return std::unexpected(sid.error().message());
  return std::move(*sid);
}

// A failed removal gives the store's message, never "false".
template <class R>
std::expected<std::string, std::string> object_delete(const quarn::Store<R>& store, std::string_view sid) {
  auto removed = store.remove(sid);
  if (!removed) return std::unexpected(removed.error().message());
  return "true";
}

// Sids "a" and "b" give "a\nb", without a final newline; an empty store gives empty text.
template <class R>
std::string object_list(const quarn::Store<R>& store) {
  std::string joined;
  for (const std::string& sid : store.list()) {
    if (!joined.empty()) joined += '\n';
    joined += sid;
  }
  return joined;
}

// A missing record is an answer here, not an error.
template <class R>
std::string object_exists(const quarn::Store<R>& store, std::string_view sid) {
  return store.exists(sid) ? "true" : "false";
}

}  // namespace voice_rpc::internal
