#pragma once
// What the commands that make, move or rename a record print about it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvctl/internal/command_context.hpp"

namespace zorvctl::internal {

// Says so on err when the service stored a name other than the one typed
// (it replaces what names may not hold with "_").
void note_rewrite(const Context& ctx, std::string_view typed, std::string_view stored);

// "<verb> <path> @<sid>" on out, or `sent`, the record as the service sent
// it, with --json.
void report(const Context& ctx, const nlohmann::json& sent, std::string_view path, std::string_view sid,
            std::string_view verb);

}  // namespace zorvctl::internal
