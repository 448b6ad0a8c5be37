// Runs the built qschema binary (QSCHEMA_BINARY) on files in a temporary
// directory and checks its output streams and exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;

// What one run of the binary left behind. The status is the exit code, or -1 when the shell did
// not exit normally or could not be started.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class QschemaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("QSCHEMA_BINARY");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // binary_; it also returns before a null pointer could reach the string assignment.
    ASSERT_NE(binary, nullptr) << "QSCHEMA_BINARY is not set";
    binary_ = binary;
  }

  // Returns the full path, ready for a command line. The names "stdin", "out" and "err" are taken
  // by run() in the same directory, so test files need other names.
  fs::path write(const std::string& name, const std::string& text) {
    core::testing::write_file(dir_ / name, text);
    return dir_ / name;
  }

  // Runs the binary with the arguments (already shell-quoted) and stdin from `input`.
  Outcome run(const std::string& args, const std::string& input = "") {
    // Standard input is always a file, so the binary can't block on a terminal; with the default
    // empty input it meets end of file at once.
    const fs::path in = write("stdin", input);
    // The paths are put in single quotes here, but args goes in as it stands, so that one string
    // can carry several arguments. Callers quote any path inside it themselves.
    const std::string command = "'" + binary_ + "' " + args + " <'" + in.string() + "' >'" + (dir_ / "out").string() +
                                "' 2>'" + (dir_ / "err").string() + "'";
    // std::system waits for the command to end, so both output files are complete when they are
    // read below.
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir_ / "out"), read_file(dir_ / "err")};
  }

  std::string binary_;
  core::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path dir_ = temp_.path();
};

TEST_F(QschemaTool, CheckAcceptsAValidSchemaSilently) {
  const fs::path file = write("ok.qs", "Head\n# ===SCHEMA===\nA = { sid: str n: u8 }\n");
  const Outcome outcome = run("check '" + file.string() + "'");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(QschemaTool, CheckReportsTheErrorWithItsPosition) {
  // Without a marker, positions count from the file's first line. In the second line the '=' after
  // "a" is the ninth character, hence 2:9.
  const fs::path file = write("bad.qs", "A = u8\nX = { a = 1 }\n");
  const Outcome outcome = run("check '" + file.string() + "'");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "2:9: expected ':' or '?', found '='\n");
}

TEST_F(QschemaTool, TokensReadsStandardInput) {
  // The doubled backslash puts a backslash and a 't' into the source, not a tab. That literal
  // fills columns 5 to 10, which places the next '|' at 12. The final newline moves the end of
  // input to 3:1.
  const Outcome outcome = run("tokens -", "# doc\nA = \"x\\ty\" | -3 | 1.5 # t\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "1:1 comment doc\n2:1 identifier A\n2:3 '='\n2:5 string literal \"x\\ty\"\n2:12 '|'\n"
            "2:14 integer literal -3\n2:17 '|'\n2:19 float literal 1.5\n2:23 comment t\n3:1 end of input\n");
}

TEST_F(QschemaTool, DumpPrintsTheModel) {
  // T is defined nowhere, and the dump still succeeds with it as a plain "ref". The expected text
  // is compared byte for byte, so it also fixes the sorted key order and the two-space indent.
  const fs::path file = write("m.qs", "d\n# ===SCHEMA===\nN: u8 = 1 # t\nservice S { version: \"2\" m(a?: [T]) -> N }");
  const Outcome outcome = run("dump '" + file.string() + "'");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, R"({
  "comments": [],
  "description": "d",
  "services": {
    "S": {
      "description": null,
      "docs": [],
      "methods": [
        {
          "docs": [],
          "errors": [],
          "name": "m",
          "params": [
            {
              "docs": [],
              "name": "a",
              "optional": true,
              "type": {
                "list": {
                  "ref": "T"
                }
              }
            }
          ],
          "returns": {
            "ref": "N"
          }
        }
      ],
      "version": "2"
    }
  },
  "types": {
    "N": {
      "body": {
        "based_union": {
          "base": "u8",
          "members": [
            {
              "literal": 1
            }
          ]
        }
      },
      "docs": [
        {
          "text": "t",
          "trailing": true
        }
      ],
      "is_root": false
    }
  }
}
)");
}

TEST_F(QschemaTool, UsageAndUnreadableFiles) {
  // The first three cases fail on the argument count or the command name, before a file is opened.
  // The last is well formed and fails only when the file is opened, hence status 1 instead of 2.
  const struct {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"", 2, "usage: qschema {check|tokens|dump} FILE  (FILE - reads standard input)\n"},
      {"lint x", 2, "usage: qschema {check|tokens|dump} FILE  (FILE - reads standard input)\n"},
      {"check a b", 2, "usage: qschema {check|tokens|dump} FILE  (FILE - reads standard input)\n"},
      {"check /nonexistent/x.qs", 1, "qschema: /nonexistent/x.qs: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args;
    EXPECT_EQ(outcome.err, c.err) << c.args;
  }
}

}  // namespace
