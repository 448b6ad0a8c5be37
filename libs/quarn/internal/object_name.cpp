/*
 * Builds an object file's name from sid text and takes it apart again, accepting only stems that
 * parse_sid accepts.
 */
#include "quarn/internal/object_name.hpp"

#include "quarn/sid.hpp"

namespace quarn::internal {

std::string object_file_name(std::string_view sid_text) {
  std::string name;
  name.reserve(sid_text.size() + kObjectSuffix.size());
  name.append(sid_text).append(kObjectSuffix);
  return name;
}

std::optional<std::string_view> sid_of_object_file(std::string_view name) {
  if (name.size() <= kObjectSuffix.size() || !name.ends_with(kObjectSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kObjectSuffix.size());
  if (!parse_sid(stem)) return std::nullopt;
  // The view points into the caller's name, so it must not outlive it.
  return stem;
}

}  // namespace quarn::internal
