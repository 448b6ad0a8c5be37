#pragma once
// The one rule for naming an object's file: its sid text and ".qtoml".

#include <optional>
#include <string>
#include <string_view>

namespace quarn::internal {

inline constexpr std::string_view kObjectSuffix = ".qtoml";

// "<sid_text>.qtoml".
std::string object_file_name(std::string_view sid_text);

// The sid text of an object file's name (a well-formed sid before
// ".qtoml"); nothing for any other name.
std::optional<std::string_view> sid_of_object_file(std::string_view name);

}  // namespace quarn::internal
