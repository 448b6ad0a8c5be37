/*
 * Checks the text of events, records and console lines, the mapping from service name to file, and
 * the layer as a whole. The format tests compare strings directly. The layer tests send console
 * output to temporary files and, where records matter, start a real writer and shut it down before
 * reading its file.
 */
#include "core/log/internal/layer.hpp"

#include "core/log/log.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace core::log::internal {
namespace {

using namespace std::chrono_literals;
using core::testing::read_file;
using core::testing::TempDir;

// A fixed time makes the first column of the expected records constant.
constexpr std::chrono::system_clock::time_point kTime{std::chrono::seconds(1718000000)};

std::string record_line(std::chrono::system_clock::time_point time, Level level, std::string_view text) {
  fmt::memory_buffer out;
  append_record_line(out, time, level, text);
  return fmt::to_string(out);
}

TEST(EventText, WritesFieldsAfterTheMessage) {
  const std::filesystem::path path = "/var/a b";
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {fmt::format("stopped {}", field("count", 3)), "stopped count=3"},
      {fmt::format("stopped {}", field("path", "a/b")), "stopped path=\"a/b\""},
      {fmt::format("{} {}", field("ok", true), field("ratio", 0.5)), "ok=true ratio=0.5"},
      {fmt::format("{}", field("name", std::string("say \"hi\"\\"))), "name=\"say \\\"hi\\\"\\\\\""},
      {fmt::format("{}", field("text", "a\nb\tc\r\x1b\x7f")), "text=\"a\\nb\\tc\\r\\u{1b}\\u{7f}\""},
      {fmt::format("{}", field("dir", path)), "dir=\"/var/a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The error case mixes all three kinds of line break, and its CRLF gives a single "[BR]". A final
// line feed in the text also becomes "[BR]", distinct from the one that ends the record. Trace and
// debug share code 0, and error and critical share 254.
TEST(RecordLine, HasFiveColumnsWithBreaksAndTabsOnOneLine) {
  const struct {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view text;
    std::string expected;
  } cases[] = {
      {kTime, Level::info, "hello", "1718000000\t0\t10\t-\thello\n"},
      {kTime, Level::trace, "t", "1718000000\t0\t0\t-\tt\n"},
      {kTime, Level::debug, "d", "1718000000\t0\t0\t-\td\n"},
      {kTime, Level::warn, "a\tb", "1718000000\t0\t30\t-\ta b\n"},
      {kTime, Level::err, "a\nb\r\nc\rd\n", "1718000000\t0\t254\t-\ta[BR]b[BR]c[BR]d[BR]\n"},
      {kTime, Level::critical, "\n\n", "1718000000\t0\t254\t-\t[BR][BR]\n"},
      {kTime, Level::info, "", "1718000000\t0\t10\t-\t\n"},
      {std::chrono::system_clock::time_point(-5s), Level::info, "early", "0\t0\t10\t-\tearly\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_line(c.time, c.level, c.text), c.expected);
}

// Four parts are one too many, and a leading, trailing or doubled dot leaves an empty part; all of
// these give no path.
TEST(LogFilePath, FollowsTheServiceName) {
  const std::filesystem::path base = "/logs";
  const struct {
    std::string_view name;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"zorv.voice.server", "/logs/zorv/voice/server.log"},
      {"server", "/logs/server.log"},
      {"a.b", "/logs/a/b.log"},
      {"a..b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
      {".a", std::nullopt},
      {"a.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_path(base, c.name), c.expected) << c.name;
}

// A layer whose console lines land in two files of a temporary directory.
struct ConsoleFiles {
  // Declared before the descriptors because members are initialised in order: the directory has to
  // exist when the files are opened, and it outlives both descriptors on destruction.
  TempDir dir;
  UniqueFd out{::open((dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  UniqueFd err{::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  // Only lends the descriptors, so this object has to outlive any layer that uses the result. Both
  // priority flags keep their default of false.
  Console console() const { return Console{out.get(), err.get()}; }
  std::string out_text() const { return read_file(dir.path() / "stdout"); }
  std::string err_text() const { return read_file(dir.path() / "stderr"); }
};

// With a null writer the layer only prints. Tabs and line breaks stay as they are on the console,
// in contrast to records.
TEST(LogLayer, PrintsConsoleLinesByLevel) {
  const struct {
    Level level;
    std::string expected_out;
    std::string expected_err;
  } cases[] = {
      {Level::trace, "[TRACE] x\ty\nz\n", ""}, {Level::debug, "[DEBUG] x\ty\nz\n", ""},
      {Level::info, "[INFO] x\ty\nz\n", ""},   {Level::warn, "", "[WARN] x\ty\nz\n"},
      {Level::err, "", "[ERROR] x\ty\nz\n"},
  };
  for (const auto& c : cases) {
    // Fresh files for every case, so that each expectation covers one line alone.
    ConsoleFiles files;
    LogLayer("zorv.voice.server", nullptr, files.console()).handle(c.level, "x\ty\nz", kTime);
    EXPECT_EQ(files.out_text(), c.expected_out) << console_name(c.level);
    EXPECT_EQ(files.err_text(), c.expected_err) << console_name(c.level);
  }
}

// Sends the same multi-line text to both outputs to show that only the record is folded onto one
// line.
TEST(LogLayer, PrintsTheLineUnchangedAndRecordsItOnOneLine) {
  ConsoleFiles files;
  TempDir logs;
  auto writer = LogWriter::start(LogWriterConfig{.base_dir = logs.path()});
  ASSERT_TRUE(writer);
  LogLayer layer("zorv.voice.server", *writer, files.console());
  layer.handle(Level::info, "line one\nline\ttwo", kTime);
  layer.handle(Level::err, "failed", kTime);
  (*writer)->shutdown();
  // Once the writer is closed the layer still prints, but queues nothing: this line is expected on
  // standard error and is absent from the log file.
  layer.handle(Level::warn, "after shutdown", kTime);

  EXPECT_EQ(files.out_text(), "[INFO] line one\nline\ttwo\n");
  EXPECT_EQ(files.err_text(), "[ERROR] failed\n[WARN] after shutdown\n");
  // Read after shutdown(), since the writer works on its own thread and the records may not have
  // reached the file earlier.
  EXPECT_EQ(read_file(logs.path() / "zorv/voice/server.log"),
            "1718000000\t0\t10\t-\tline one[BR]line two\n1718000000\t0\t254\t-\tfailed\n");
}

// A name of four parts gives no path, so the layer registers no file even though it has a running
// writer. The empty log directory shows that nothing was created for it.
TEST(LogLayer, ServiceNameWithoutFileGivesConsoleLinesOnly) {
  ConsoleFiles files;
  TempDir logs;
  auto writer = LogWriter::start(LogWriterConfig{.base_dir = logs.path()});
  ASSERT_TRUE(writer);
  LogLayer("a.b.c.d", *writer, files.console()).handle(Level::warn, "only here", kTime);
  (*writer)->shutdown();
  EXPECT_EQ(files.err_text(), "[WARN] only here\n");
  EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

// Error and critical print the same name but differ in priority, "<3>" against "<2>", so the
// journal can still tell them apart.
TEST(LogLayer, StartsLinesWithTheSyslogPriorityOnAJournalStream) {
  const struct {
    Level level;
    std::string expected_out;
    std::string expected_err;
  } cases[] = {
      {Level::debug, "<7>[DEBUG] x\n", ""}, {Level::info, "<6>[INFO] x\n", ""},      {Level::warn, "", "<4>[WARN] x\n"},
      {Level::err, "", "<3>[ERROR] x\n"},   {Level::critical, "", "<2>[ERROR] x\n"},
  };
  for (const auto& c : cases) {
    ConsoleFiles files;
    Console console = files.console();
    console.out_priority = console.err_priority = true;
    LogLayer("zorv.voice.server", nullptr, console).handle(c.level, "x", kTime);
    EXPECT_EQ(files.out_text(), c.expected_out) << console_name(c.level);
    EXPECT_EQ(files.err_text(), c.expected_err) << console_name(c.level);
  }
}

// The prefix goes after each line feed, blank lines included, and not after the last one, which
// would leave a stray "<6>" at the end. A carriage return is ordinary text here and stays before
// its line feed.
TEST(LogLayer, PrefixesEveryLineOfAMultiLineTextOnAJournalStream) {
  const struct {
    Level level;
    std::string expected_out;
    std::string expected_err;
  } cases[] = {
      {Level::info, "<6>[INFO] one\n<6>two\r\n<6>\n<6>three\n", ""},
      {Level::err, "", "<3>[ERROR] one\n<3>two\r\n<3>\n<3>three\n"},
  };
  for (const auto& c : cases) {
    ConsoleFiles files;
    Console console = files.console();
    console.out_priority = console.err_priority = true;
    LogLayer("zorv.voice.server", nullptr, console).handle(c.level, "one\ntwo\r\n\nthree", kTime);
    EXPECT_EQ(files.out_text(), c.expected_out) << console_name(c.level);
    EXPECT_EQ(files.err_text(), c.expected_err) << console_name(c.level);
  }
}

}  // namespace
}  // namespace core::log::internal
