#pragma once
// The log filter: which level each target logs at.
//
// Directives come from the log-filter variable (SPDLOG_LEVEL): a
// comma-separated list of items, each `target=level` or a bare level. A
// directive for a target also covers the targets below it ("zorv_voice"
// covers "zorv_voice::transcriber" but not "zorv_voice_server"); the most
// specific directive wins; a bare level is the default for every target that
// no directive covers, and the default without one is error.

#include <spdlog/common.h>

#include <string>
#include <string_view>
#include <vector>

namespace core::log::internal {

using Level = spdlog::level::level_enum;

struct Directive {
  std::string target;
  Level level;
};

// A value type; not synchronised (the facility guards its copy).
class LogFilter {
 public:
  // Sets the level of `target` and the targets below it, replacing an
  // earlier directive for the same target.
  void set(std::string_view target, Level level);
  // Sets the level of every target no directive covers.
  void set_default(Level level) { default_ = level; }

  Level level_for(std::string_view target) const;

 private:
  Level default_ = Level::err;
  std::vector<Directive> directives_;
};

struct BuiltFilter {
  LogFilter filter;
  // Lines for standard error, without line feeds: one per malformed item,
  // then the notice about the static ceiling when a directive asks for more
  // than warnings.
  std::vector<std::string> diagnostics;
};

// Builds the service's filter from the variable's value (nullptr when unset;
// a value that is not valid UTF-8 counts as unset), then adds the fixed
// directives "zorv_voice_server=info" and "zorv_voice=info".
BuiltFilter build_filter(const char* variable_value);

// Level names are trace, debug, info, warn, error and off, in any case.
bool parse_level(std::string_view text, Level& level);

}  // namespace core::log::internal
