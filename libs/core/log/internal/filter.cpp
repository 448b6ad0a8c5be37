/*
 * Parses a comma-separated list of directives into a filter and answers which level a target logs
 * at. Each item is trimmed, parsed and either stored or reported as a diagnostic, so one bad item
 * doesn't discard the others. The fixed directives go in last and therefore replace equal targets
 * from the variable. Lookup then picks the longest stored target that covers the one asked for.
 */
#include "core/log/internal/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/utf8.hpp"

namespace core::log::internal {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> kLevelNames{{
    {"trace", Level::trace},
    {"debug", Level::debug},
    {"info", Level::info},
    {"warn", Level::warn},
    {"error", Level::err},
    {"off", Level::off},
}};

// Directives that are always added on top of the variable's.
constexpr std::array<std::string_view, 2> kFixedTargets{"zorv_voice_server", "zorv_voice"};

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Matches whole "::" segments only: "a::b" covers "a::b" and "a::b::c" but not "a::bc", where the
// rest is "c".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Only called for levels below warn, so the default case stands for info.
std::string_view upper_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    default: return "INFO";
  }
}

struct ParsedItem {
  std::string target;  // empty for a bare level
  Level level = Level::err;
  std::string problem;  // empty when the item is well formed
};

// On a problem the other fields may be half filled, for example the target of "curl=loud", so
// callers check `problem` first. Only the first '=' splits; a later one becomes part of the level
// text and makes it invalid.
ParsedItem parse_item(std::string_view item) {
  ParsedItem parsed;
  size_t equals = item.find('=');
  std::string_view level_text = item;
  if (equals != std::string_view::npos) {
    std::string_view target = trim(item.substr(0, equals));
    level_text = trim(item.substr(equals + 1));
    if (target.empty()) {
      parsed.problem = "the target is empty";
      return parsed;
    }
    if (std::ranges::any_of(target, [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
      parsed.problem = "the target contains white space";
      return parsed;
    }
    parsed.target = target;
  }
  if (!parse_level(level_text, parsed.level)) {
    parsed.problem = level_text.empty()
                         ? std::string("the level is missing")
                         : fmt::format("\"{}\" is not a level (trace, debug, info, warn, error, off)", level_text);
  }
  return parsed;
}

std::string ceiling_line(std::string_view item, const ParsedItem& parsed) {
  if (parsed.target.empty()) {
    return fmt::format(" | `{}` would enable the {} level for all targets", item, upper_name(parsed.level));
  }
  return fmt::format(" | `{}` would enable the {} level for the `{}` target", item, upper_name(parsed.level),
                     parsed.target);
}

}  // namespace

// Leaves `level` untouched when nothing matches. The sizes are compared first because std::equal
// reads as many characters of the name as the text has.
bool parse_level(std::string_view text, Level& level) {
  for (const auto& [name, value] : kLevelNames) {
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      level = value;
      return true;
    }
  }
  return false;
}

// Replacing in place keeps each target unique, which level_for relies on to have no ties.
void LogFilter::set(std::string_view target, Level level) {
  for (auto& directive : directives_) {
    if (directive.target == target) {
      directive.level = level;
      return;
    }
  }
  directives_.push_back({std::string(target), level});
}

Level LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // Two different targets of equal length can't both cover the same target, so the strict
    // comparison leaves nothing to the order of the directives.
    if (covers(directive.target, target) && (best == nullptr || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  return best != nullptr ? best->level : default_;
}

BuiltFilter build_filter(const char* variable_value) {
  BuiltFilter built;
  std::vector<std::string> ceiling;
  std::string_view value = variable_value != nullptr ? variable_value : "";
  // One invalid byte sequence drops the whole value, including well-formed items before it.
  if (!core::is_valid_utf8(value)) value = {};
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    // Without a comma the substr above took everything, and the empty value set here ends the
    // loop.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.empty()) continue;
    ParsedItem parsed = parse_item(item);
    if (!parsed.problem.empty()) {
      built.diagnostics.push_back(
          fmt::format("ignoring malformed log filter directive \"{}\": {}", item, parsed.problem));
      continue;
    }
    // spdlog orders levels from trace up to off, so this selects trace, debug and info. The line
    // is collected apart so that the notice comes after all malformed items, whatever their order
    // in the variable.
    if (parsed.level < Level::warn) ceiling.push_back(ceiling_line(item, parsed));
    if (parsed.target.empty()) {
      built.filter.set_default(parsed.level);
    } else {
      built.filter.set(parsed.target, parsed.level);
    }
  }
  // Has to follow the loop: "zorv_voice=debug" is thereby reset to info, while
  // "zorv_voice::transcriber=off" keeps its effect as the longer target.
  for (std::string_view target : kFixedTargets) built.filter.set(target, Level::info);
  if (!ceiling.empty()) {
    built.diagnostics.emplace_back("some trace filter directives would enable traces that are disabled statically");
    built.diagnostics.insert(built.diagnostics.end(), ceiling.begin(), ceiling.end());
    built.diagnostics.emplace_back(
        " = note: the program's own events are built in up to the WARN level; these directives still apply to the "
        "events of the libraries it uses");
  }
  return built;
}

}  // namespace core::log::internal
