/*
 * Exercises logging start-up from end to end, then the fixed error texts and the choice of log
 * directory. The first test sends events through loggers and library entry points, shuts the
 * writer down, and compares the captured console text and the log file with what the filter should
 * let through. The directory tests change environment variables of the whole process and put the
 * earlier values back at the end.
 */
#include "core/log/setup.hpp"

#include "core/log/log.hpp"
#include "core/sys_error.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace core::log {
namespace {

using core::testing::read_file;
using core::testing::TempDir;

// The record lines of a log file without their time column.
std::vector<std::string> records_without_time(const std::string& text) {
  std::vector<std::string> records;
  std::istringstream lines(text);
  // A line without a tab is kept whole, because npos + 1 wraps round to 0.
  for (std::string line; std::getline(lines, line);) records.push_back(line.substr(line.find('\t') + 1));
  return records;
}

// Turns variable arguments into the va_list that library_vprintf takes, as a library's callback
// would.
void vprintf_event(std::string_view target, Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  library_vprintf(target, level, format, args);
  va_end(args);
}

// The one test that installs the process-wide layer.
TEST(LogInit, RoutesEveryLoggerToTheLogFileAndRefusesASecondInstall) {
  TempDir dir;
  // Created before init: they get the layer and the new filter's levels too.
  auto early = get("zorv_voice::transcriber");
  EXPECT_FALSE(get("curl")->should_log(Level::debug));
  ::testing::internal::CaptureStderr();
  // Standard error must already be captured here, since init itself prints the notice expected
  // below.
  auto guard = init("zorv.voice.server", dir.path(), "debug,nghttp2=error");
  ASSERT_TRUE(guard) << guard.error().message();

  SPDLOG_LOGGER_WARN(get("zorv_voice_server"), "Accept error: {}", "boom");
  SPDLOG_LOGGER_ERROR(early, "stopped {} {}", field("count", 3), field("path", "a/b"));
  library_event("curl", Level::debug, "connected\nto host");
  library_event("nghttp2", Level::debug, "filtered out");
  vprintf_event("nghttp2", Level::err, "stream %d closed: %s\n", 7, "reset");
  // Uses the same directory, so the writer starts as before and the refusal comes from the install
  // step.
  auto second = init("zorv.voice.server", dir.path(), nullptr);
  // Joins the writer thread, so the records are in the file before it is read below.
  guard->shutdown();
  std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InitError::Kind::Subscriber);
  EXPECT_EQ(second.error().message(), "failed to set global default subscriber");
  EXPECT_TRUE(console.starts_with("some trace filter directives would enable traces that are disabled statically\n"));
  EXPECT_NE(console.find("[WARN] Accept error: boom\n[ERROR] stopped count=3 path=\"a/b\"\n"), std::string::npos);
  // Four records for five events: nghttp2=error drops the debug one. The line feed inside the curl
  // text shows as [BR], while the one ending the nghttp2 text is gone.
  EXPECT_EQ(records_without_time(read_file(dir.path() / "zorv/voice/server.log")),
            (std::vector<std::string>{"0\t30\t-\tAccept error: boom", "0\t254\t-\tstopped count=3 path=\"a/b\"",
                                      "0\t0\t-\tconnected[BR]to host", "0\t254\t-\tstream 7 closed: reset"}));
  EXPECT_TRUE(enabled("curl", Level::debug));
  EXPECT_FALSE(enabled("curl", Level::trace));
  // The general "debug" does not apply to this target, because init adds its own info level for
  // it.
  EXPECT_FALSE(enabled("zorv_voice_server", Level::debug));
}

TEST(LogInit, InitErrorsHaveTheirFixedMessages) {
  // The detail "x" must not show up in the text.
  EXPECT_EQ((InitError{InitError::Kind::WriterStart, "x"}.message()), "rivuzuv_udev logger init failed");
  EXPECT_EQ((InitError{InitError::Kind::Subscriber, "x"}.message()), "failed to set global default subscriber");
}

TEST(DefaultLogDir, FallsBackFromHomeToThePasswordDatabaseToTmp) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  std::string passwd = core::passwd_home_dir();
  std::filesystem::path fallback = std::filesystem::path(passwd.empty() ? "/tmp" : passwd) / "zorv/var/logs";

  ::setenv("HOME", "/home/a", 1);
  EXPECT_EQ(default_log_dir(), "/home/a/zorv/var/logs");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_log_dir(), fallback);
  ::unsetenv("HOME");
  EXPECT_EQ(default_log_dir(), fallback);

  // If HOME was unset at the start, the last case has already left it that way.
  if (home) ::setenv("HOME", home->c_str(), 1);
}

TEST(LogDir, IsZorvLogDirWhenSetAndNotEmptyElseTheDefault) {
  const char* saved = std::getenv("ZORV_LOG_DIR");
  std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  const struct {
    std::optional<std::string> value;
    std::filesystem::path expected;
  } cases[] = {
      {"/var/log/zorv-voice", "/var/log/zorv-voice"},
      {"", default_log_dir()},
      {std::nullopt, default_log_dir()},
  };
  // The unset case needs unsetenv, as setenv can only produce the empty value, which is a case of
  // its own.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZORV_LOG_DIR", c.value->c_str(), 1);
    } else {
      ::unsetenv("ZORV_LOG_DIR");
    }
    EXPECT_EQ(log_dir(), c.expected) << c.value.value_or("unset");
  }
  if (kept) {
    ::setenv("ZORV_LOG_DIR", kept->c_str(), 1);
  } else {
    ::unsetenv("ZORV_LOG_DIR");
  }
}

}  // namespace
}  // namespace core::log
