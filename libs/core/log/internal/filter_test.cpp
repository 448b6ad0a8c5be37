/*
 * Feeds variable values through the filter builder and checks both results: the level each target
 * resolves to, and the exact diagnostic lines in order.
 */
#include "core/log/internal/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::log::internal {
namespace {

struct Resolution {
  const char* variable;
  const char* target;
  Level expected;
};

// The cases cover the default without directives, case-insensitive names, replacement by a later
// item, segment boundaries and invalid UTF-8. "zorv_voice=debug" still gives info because the
// fixed directive replaces it, whereas "zorv_voice::transcriber=off" wins for its own target by
// being longer. In "debug,\xc0\xaf" the valid first item is lost along with the rest, so curl
// falls back to error.
TEST(LogFilter, ResolvesEachTargetToTheMostSpecificDirective) {
  const Resolution cases[] = {
      {nullptr, "zorv_voice_server", Level::info},
      {nullptr, "zorv_voice", Level::info},
      {nullptr, "zorv_voice::transcriber", Level::info},
      {nullptr, "curl", Level::err},
      {"", "nghttp2", Level::err},
      {"debug", "curl", Level::debug},
      {"debug", "zorv_voice_server", Level::info},
      {"DEBUG", "curl", Level::debug},
      {"curl=trace,warn", "curl", Level::trace},
      {"curl=trace,warn", "nghttp2", Level::warn},
      {"curl=info, curl=debug", "curl", Level::debug},
      {"zorv_voice=debug", "zorv_voice", Level::info},
      {"zorv_voice=debug", "zorv_voice::transcriber", Level::info},
      {"zorv_voice::transcriber=off", "zorv_voice::transcriber", Level::off},
      {"zorv_voice::transcriber=off", "zorv_voice", Level::info},
      {"zorv=debug", "zorv::store", Level::debug},
      {"zorv=debug", "zorvx", Level::err},
      {"zorv=debug", "zorv_voice", Level::info},
      {"a=trace,a::b=warn", "a::b::c", Level::warn},
      {"a=trace,a::b=warn", "a::bc", Level::trace},
      {"a=trace,a::b=warn", "a", Level::trace},
      {"bogus,curl=loud", "curl", Level::err},
      {"off", "curl", Level::off},
      {"\xff\xfe", "curl", Level::err},
      {"debug,\xc0\xaf", "curl", Level::err},
  };
  // The null check in the message matters: streaming a null const char* is undefined.
  for (const auto& c : cases) {
    BuiltFilter built = build_filter(c.variable);
    EXPECT_EQ(built.filter.level_for(c.target), c.expected)
        << "variable " << (c.variable ? c.variable : "(unset)") << ", target " << c.target;
  }
}

struct Diagnostics {
  const char* variable;
  std::vector<std::string> expected;
};

// Expected lists are compared whole, so order counts: malformed items first, then the notice, one
// line per item below warn, and the note. In the second case nothing is reported, since warn,
// error and off stay within the ceiling and the empty item between the commas is skipped.
// "zorv_voice=info" is listed even though it equals a fixed directive, because the check looks at
// the level alone.
TEST(LogFilter, ReportsMalformedItemsAndTheStaticCeiling) {
  const std::string note =
      " = note: the program's own events are built in up to the WARN level; these directives still apply to the "
      "events of the libraries it uses";
  const std::string notice = "some trace filter directives would enable traces that are disabled statically";
  const Diagnostics cases[] = {
      {nullptr, {}},
      {"warn,curl=error,,zorv_voice=off", {}},
      {"curl=loud",
       {"ignoring malformed log filter directive \"curl=loud\": \"loud\" is not a level (trace, debug, info, warn, "
        "error, off)"}},
      {"=info", {"ignoring malformed log filter directive \"=info\": the target is empty"}},
      {"curl=", {"ignoring malformed log filter directive \"curl=\": the level is missing"}},
      {"my target=info",
       {"ignoring malformed log filter directive \"my target=info\": the target contains white space"}},
      {"debug", {notice, " | `debug` would enable the DEBUG level for all targets", note}},
      {"bogus, curl=trace,zorv_voice=info",
       {"ignoring malformed log filter directive \"bogus\": \"bogus\" is not a level (trace, debug, info, warn, "
        "error, off)",
        notice, " | `curl=trace` would enable the TRACE level for the `curl` target",
        " | `zorv_voice=info` would enable the INFO level for the `zorv_voice` target", note}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_filter(c.variable).diagnostics, c.expected) << (c.variable ? c.variable : "(unset)");
  }
}

}  // namespace
}  // namespace core::log::internal
