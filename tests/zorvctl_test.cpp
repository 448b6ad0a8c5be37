// zorvctl against the real service in a scratch directory: each command's
// main path, its errors and exit statuses, --json output parsed back, the
// export/import round trip, a transform through the fake provider, and the
// terminal paths (confirmation, spinner) through a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/spoken_audio.hpp"
#include "tests/support/temp_dir.hpp"

// Drives the command-line program as a separate process and judges it by exit status, output and
// what the service then holds. run_zorvctl redirects the three streams to files in a scratch
// directory, while Terminal runs the program on a pseudo-terminal for prompts, colour and
// progress. The fixture starts a service for each test, and ctl points the program at its socket;
// ok and ok_json add the demand that the command succeeds. Tests that need a second, empty service
// start one and swap it into server_, after which the same helpers talk to it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
using zorv_test::FakeProvider;
using zorv_test::ServerProcess;

// The first bytes of a WAV file: enough for audio add to take a file as one.
const std::string kWavHead("RIFF\0\0\0\0WAVE", 12);

fs::path zorvctl_binary() { return zorv_test::built_binary("ZORVCTL_BINARY", "zorvctl"); }

// The defaults describe a program that never ran: status -1 and no output. A program ended by a
// signal also has status -1, which no ordinary exit can give.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment with `changes` applied (an empty value removes a name).
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  // Keyed by name, so a change replaces the inherited value instead of adding a second line for
  // the same variable.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view text(*e);
    // Splits at the first equals sign only, so a value that contains one is kept whole.
    if (auto eq = text.find('='); eq != std::string_view::npos)
      env[std::string(text.substr(0, eq))] = text.substr(eq + 1);
  }
  // Dropped before the changes are applied: the caller's own setting cannot turn off the colour a
  // test looks for, and a test could still set it.
  env.erase("NO_COLOR");
  for (const auto& [k, v] : changes) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

// The result borrows the strings' buffers and ends with the null pointer that exec calls require.
// The vector passed in must stay alive and unchanged until the process has been started, which is
// why callers keep it in a named variable.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs zorvctl with `args`, standard input from `input`, output to files.
Outcome run_zorvctl(const fs::path& scratch, std::vector<std::string> args, const std::string& input = "",
                    const std::map<std::string, std::string>& env = {}) {
  // Standard input is a regular file, not a terminal or a pipe, so an empty `input` reads as end
  // of file at once and a command cannot hang waiting for it.
  write_file(scratch / "stdin", input);
  args.insert(args.begin(), zorvctl_binary().string());
  std::vector<std::string> env_lines = environment(env);
  auto argv = pointers(args);
  auto envp = pointers(env_lines);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (scratch / "stdin").c_str(), O_RDONLY, 0);
  // Truncating discards the output of the run before. Runs that share a scratch directory must
  // therefore follow one another, since they use the same three file names.
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Takes the path as given, without a PATH search, and reports an error through its return value,
  // not errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Leaves before waitpid: pid would still be -1, which makes waitpid wait for any child,
  // including the server process.
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The files are read only after the process has ended, so they hold its complete output.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(scratch / "stdout"), read_file(scratch / "stderr")};
}

// A session on a pseudo-terminal: zorvctl sees a terminal on all three streams.
class Terminal {
 public:
  // Arguments and environment are built before the fork, leaving the child nothing to do but
  // execve. If that fails, _exit ends the child with 127 without running the test program's exit
  // handlers a second time.
  Terminal(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), zorvctl_binary().string());
    std::vector<std::string> env_lines = environment(env);
    auto argv = pointers(args);
    auto envp = pointers(env_lines);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Covers a test that leaves early, for example through a failed ASSERT before finish(): the
  // terminal is closed, and the child is killed and waited for, so that no process stays behind.
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until `text` has appeared (true) or 10 s passed or the end came.
  bool read_until(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches everything seen since the start, so text that arrived during an earlier read counts
    // as well.
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
    }
    return true;
  }
  // Goes through the terminal's line handling, as keys would: "\x04" at the start of a line
  // becomes an end of input, and typed text may be echoed into what read_some collects. The cast
  // with `!` discards the result without a compiler warning.
  void type(std::string_view text) { (void)!::write(master_, text.data(), text.size()); }
  // Sends to the process directly and does not pass through the terminal as a typed Ctrl-C would.
  void signal(int number) { ::kill(pid_, number); }
  // Reads to the end and gives the exit status.
  int finish() {
    // Output is drained before the wait, because a child blocked on a full terminal buffer would
    // never exit.
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  const std::string& seen() const { return seen_; }

 private:
  // One step of reading: waits up to 10 s for output and appends what has come. Silence for that
  // long, end of file and an error all give false, so callers treat them alike as the end.
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the child has gone
    seen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  // Everything the terminal delivered, with both output streams mixed. Line feeds written by the
  // program arrive as "\r\n", which is why expectations on this text end that way.
  std::string seen_;
};

// Runs a bash script; its standard output.
std::string run_zorvctl_shell(const fs::path& scratch, const fs::path& script) {
  // The single quotes let the paths contain spaces; error output goes to the same file, so that a
  // bash message shows up in the comparison.
  const std::string command = "bash '" + script.string() + "' > '" + (scratch / "shell.out").string() + "' 2>&1";
  // The prefix makes a failed script differ from any expected text while keeping its output
  // visible in the report.
  if (std::system(command.c_str()) != 0) return "(failed) " + read_file(scratch / "shell.out");
  return read_file(scratch / "shell.out");
}

class ZorvctlTest : public ::testing::Test {
 protected:
  void SetUp() override { start(server_, {}); }

  // Takes the optional to fill, so a test can start a second service beside the one from SetUp.
  // The ASSERT leaves only this function; when SetUp made the call, gtest then skips the test
  // body.
  static void start(std::optional<ServerProcess>& server, zorv_test::ServerOptions options) {
    auto started = ServerProcess::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    server.emplace(std::move(*started));
  }

  Outcome ctl(std::vector<std::string> args, const std::string& input = "",
              const std::map<std::string, std::string>& env = {}) {
    // The option goes before the command, and naming the socket keeps the program from looking for
    // another service through the environment.
    args.insert(args.begin(), {"--socket", server_->socket_path().string()});
    return run_zorvctl(scratch_.path(), std::move(args), input, env);
  }
  // Runs a command that must succeed; its standard output.
  std::string ok(std::vector<std::string> args, const std::string& input = "") {
    // A failure is recorded but does not stop the test. The output is returned untouched, so a
    // final line feed is part of what callers compare.
    const Outcome o = ctl(args, input);
    EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
    return o.out;
  }
  json ok_json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    // Output that is not JSON becomes a discarded value here and does not throw from the parser.
    return json::parse(ok(args), nullptr, false);
  }
  // Terminal does not go through ctl, so its arguments need the same socket option added here.
  std::vector<std::string> on_terminal(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", server_->socket_path().string()});
    return args;
  }

  // Every folder (with a trailing "/") and topic path, sorted, as the
  // service lists them.
  std::string all_paths() {
    // Asks through raw rpc calls and not through ls or tree, so that the check does not depend on
    // how those commands display things. The set sorts the paths, which puts a folder directly
    // before its contents.
    std::set<std::string> paths;
    for (const json& f : json::parse(ok({"rpc", "voiceservice.list_all_folders"}))) {
      const std::string parent = f["parent_path"];
      // A record at the top level has an empty parent, and adding the slash there would give
      // "/Work/" instead of "Work/".
      paths.insert((parent.empty() ? "" : parent + "/") + f["name"].get<std::string>() + "/");
    }
    for (const json& t : json::parse(ok({"rpc", "voiceservice.list_all_topics"}))) {
      const std::string parent = t["parent_path"];
      paths.insert((parent.empty() ? "" : parent + "/") + t["name"].get<std::string>());
    }
    std::string out;
    for (const std::string& p : paths) out += p + "\n";
    return out;
  }

  // Declared before server_, so the service is stopped before its neighbouring scratch files are
  // removed.
  zorv_test::TempDir scratch_;
  std::optional<ServerProcess> server_;
};

TEST_F(ZorvctlTest, VersionHelpAndUsageErrors) {
  const fs::path dir = scratch_.path();
  EXPECT_EQ(run_zorvctl(dir, {"--version"}).out, "zorvctl " + std::string(core::kVersion) + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in stdout or stderr
  };
  // Run without --socket: help and usage errors must appear without a service being named. The
  // last field is looked for in both streams together, so a case does not say which one carries
  // the text.
  const Case cases[] = {
      {{"--help"}, 0, "mkdir"},
      {{"ls", "--help"}, 0, "--long"},
      {{}, 2, "subcommand"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate' (zorvctl --help lists the commands)"},
      {{"shwo", "x"}, 2, "zorvctl: unknown command 'shwo'; did you mean 'show'?"},
      {{"--json", "audio", "lss", "x"}, 2, "unknown command 'lss'; did you mean 'ls'?"},
      {{"mv", "only-one"}, 2, "DEST"},
      {{"completion", "tcsh"}, 2, "tcsh"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_zorvctl(dir, c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(o.out + o.err, HasSubstr(c.text)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ZorvctlTest, FindsTheSocketLikeTheServiceAndSaysWhenItCannot) {
  // Calls run_zorvctl directly, because ctl would add --socket and the search through the
  // environment would not be tested.
  const Outcome found =
      run_zorvctl(scratch_.path(), {"status"}, "", {{"ZORV_SOCKET_DIR", (server_->root() / "sock").string()}});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("zorv_voice " + std::string(core::kVersion) + " (ok)"));
  EXPECT_THAT(found.out, HasSubstr(server_->socket_path().string()));

  const fs::path missing = scratch_.path() / "nowhere" / "rpc.sock";
  const Outcome lost = run_zorvctl(scratch_.path(), {"--socket", missing.string(), "ls"});
  // Status 4 is kept apart from the 1, 2 and 3 used elsewhere for refusals, usage errors and
  // missing items, so a script can tell an absent service from a failed command.
  EXPECT_EQ(lost.status, 4);
  EXPECT_THAT(lost.err, HasSubstr("zorvctl: cannot reach the service at " + missing.string()));
  EXPECT_THAT(lost.err, HasSubstr("zorv_voice_server"));
}

// The web page's address comes from the companion beside zorvctl, which
// makes the token in the runtime directory at first use and keeps it.
TEST_F(ZorvctlTest, WebPrintsThePagesAddressWithItsToken) {
  const fs::path runtime = scratch_.path() / "run";
  fs::create_directories(runtime);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.string()}};
  const Outcome first = run_zorvctl(scratch_.path(), {"web"}, "", env);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string token = read_file(runtime / "zorv_voice" / "web-token");
  // The file holds 43 characters of token and one final byte, which is dropped below before the
  // token is compared with the address.
  ASSERT_EQ(token.size(), 44u);
  token.pop_back();
  EXPECT_EQ(first.out, "http://127.0.0.1:8765/?token=" + token + "\n");
  const Outcome again = run_zorvctl(scratch_.path(), {"--json", "web"}, "", env);
  EXPECT_EQ(json::parse(again.out, nullptr, false), (json{{"url", "http://127.0.0.1:8765/?token=" + token}}));
}

TEST_F(ZorvctlTest, EverydayTasksWithoutWritingJson) {
  // Quotes, an apostrophe, letters outside ASCII and several lines: text that has to survive being
  // turned into JSON and back. Sizes compared with it further down are counts of bytes, not
  // characters.
  const std::string content = "line one\nsaid \"hi\" and it's ok\nünïcode\n";
  ok({"mkdir", "-p", "Work/Meetings"});
  ok({"new", "Work/Meetings/Standup", "-"}, content);
  ok({"new", "-p", "Home/Errands/Shopping list"});
  ok({"new", "Work/Ideas"});
  EXPECT_EQ(ok({"cat", "Work/Meetings/Standup"}), content);
  // Folders come before topics at each level, and the counts leave out the root: Home, Errands,
  // Work and Meetings make 4, Shopping list, Standup and Ideas make 3.
  EXPECT_EQ(ok({"tree"}),
            ".\n├── Home/\n│   └── Errands/\n│       └── Shopping list\n└── Work/\n    ├── Meetings/\n"
            "    │   └── Standup\n    └── Ideas\n\n4 folders, 3 topics\n");
  EXPECT_EQ(ok({"ls", "Work"}), "Meetings/\nIdeas\n");

  json standup = ok_json({"show", "Work/Meetings/Standup"});
  ASSERT_TRUE(standup.is_object());
  EXPECT_EQ(standup["content"], content);
  EXPECT_EQ(standup["path"], "Work/Meetings/Standup");
  const std::string sid = standup["sid"];
  EXPECT_THAT(ok({"ls", "-l", "Work/Meetings"}), HasSubstr("@" + sid));
  EXPECT_THAT(ok({"ls", "-l", "Work/Meetings"}), HasSubstr(std::to_string(content.size())));
  json listed = ok_json({"ls", "Work/Meetings"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["content_length"], content.size());

  write_file(scratch_.path() / "new.txt", "rewritten");
  // A topic can be named by "@" and its sid in place of its path, and that name goes on working
  // after the topic has been moved.
  ok({"write", "@" + sid, "-f", (scratch_.path() / "new.txt").string()});
  EXPECT_EQ(ok({"cat", "@" + sid}), "rewritten");
  ok({"mv", "Work/Meetings/Standup", "Home"});       // into an existing folder
  ok({"mv", "Home/Standup", "Work/Daily standup"});  // move and rename
  ok({"mv", "Work/Meetings", "Work/Calls"});         // rename a folder
  // By now Standup has gone to Home and come back under a new name, and Meetings has become Calls,
  // so the folder shows the effect of all three moves.
  EXPECT_EQ(ok({"ls", "Work"}), "Calls/\nDaily standup\nIdeas\n");
  ok({"rm", "Work/Ideas"});
  ok({"rm", "-r", "--yes", "Home"});
  EXPECT_EQ(ok({"ls"}), "Work/\n");
  // Removing Ideas and the whole of Home, with the shopping list in it, leaves only "Daily
  // standup".
  EXPECT_EQ(ok_json({"status"})["topics"], 1);
  EXPECT_EQ(ok_json({"status"})["device"],
            json::parse(R"({"adopts_conflict_copies":true,"conflict_copies":[],"contributor_id":0,)"
                        R"("num_contributors":1,"shared":false})"));
}

TEST_F(ZorvctlTest, ErrorsHaveTheirExitStatus) {
  ok({"mkdir", "Work"});
  ok({"new", "Work/Note"});
  ok({"mkdir", "Twin"});
  // mkdir accepts several folders, so its JSON is an array even for one; that is why the sid is
  // read from twin[0] below.
  json twin = ok_json({"mkdir", "Other"});
  ok({"mv", "Other", "Twin2"});
  // mkdir refuses a second folder with the same name, so the duplicate is made by a raw rename. It
  // gives the "Twin names 2 entries" case below two folders to choose between.
  ok({"rpc", "voiceservice.rename_folder", "folder_sid=" + twin[0]["sid"].get<std::string>(), "new_name=Twin"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The cases show the scheme: 3 when a named item does not exist, 2 when the command must be
  // written differently, as with a wrong parameter, an ambiguous name or a missing --yes, and 1
  // when the service refuses a well-formed request. A "Not found" from the service in a raw call
  // also counts as 3.
  const Case cases[] = {
      {{"cat", "Work/Missing"}, 3, "zorvctl: no topic at Work/Missing"},
      {{"cat", "@zzzz"}, 3, "no topic with sid zzzz"},
      {{"mkdir", "Deep/Er"}, 3, "no folder at Deep"},
      {{"new", "Nowhere/Note"}, 3, "no folder at Nowhere"},
      {{"mkdir", "Work"}, 1, "zorvctl: Invalid input: Folder already exists"},
      {{"rm", "Work"}, 2, "is a folder"},
      {{"rm", "-r", "Work"}, 2, "pass --yes"},
      {{"ls", "Twin"}, 2, "Twin names 2 entries (folder @"},
      {{"write", "Work"}, 3, "no topic at Work"},
      {{"mv", "Work", "Work/Inside"}, 1, "Cannot move a folder into itself"},
      {{"rpc", "voiceservice.create_topic", "name=x"}, 2, "missing parameter parent_path"},
      {{"rpc", "voiceservice.create_topic", "nme=x", "parent_path="}, 2, "no parameter nme"},
      {{"rpc", "voiceservice.register_audio", "topic_sid=0001", "filename=a", "format=wav", "size=-1"}, 2, "size"},
      {{"rpc", "voiceservice.nothing"}, 2, "no method voiceservice.nothing"},
      {{"rpc", "voiceservice.delete_folder", "folder_sid=../x"}, 3, "Not found: Folder ../x not found"},
  };
  for (const Case& c : cases) {
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(ok({"ls", "Work"}), "Note\n");  // the refused rm -r left it
}

TEST_F(ZorvctlTest, RawCallsPrintTheResult) {
  json folder = json::parse(ok({"rpc", "voiceservice.create_folder", "name=Raw", "parent_path="}));
  EXPECT_EQ(folder["name"], "Raw");
  // The parameters may be given as one JSON object in place of name=value words.
  json topic = json::parse(ok({"rpc", "voiceservice.create_topic", R"({"name":"T","parent_path":"Raw"})"}));
  EXPECT_EQ(topic["parent_path"], "Raw");
  EXPECT_EQ(json::parse(ok({"rpc", "rpc.health"})), json({{"status", "ok"}}));
  // Without an argument only the top level is listed; a prefix that ends in a slash asks for the
  // contents of that folder.
  EXPECT_EQ(ok({"__paths"}), "Raw/\n");  // one level at a time
  EXPECT_EQ(ok({"__paths", "Raw/"}), "Raw/T\n");
}

TEST_F(ZorvctlTest, AudioFilesAreCopiedRegisteredAndRemoved) {
  ok({"new", "Note"});
  // The 12 header bytes, four of them zero, plus 1222 filler bytes give exactly the 1234 expected
  // from the copy and from the listed size.
  write_file(scratch_.path() / "take1.wav", kWavHead + std::string(1234 - kWavHead.size(), 'x'));
  // Two bytes that match no audio header, so this file is accepted only with --format.
  write_file(scratch_.path() / "take2.raw", "yy");
  ok({"audio", "add", "Note", (scratch_.path() / "take1.wav").string()});
  ok({"audio", "add", "Note", (scratch_.path() / "take2.raw").string(), "--format", "ogg"});
  // The command prints the directory with a line feed, which has to be cut off before the text can
  // serve as a path.
  const fs::path dir = ok({"audio", "path", "Note"}).substr(0, ok({"audio", "path", "Note"}).size() - 1);
  EXPECT_EQ(read_file(dir / "take1.wav").size(), 1234u);
  json files = ok_json({"audio", "ls", "Note"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["filename"], "take1.wav");
  EXPECT_EQ(files[0]["size"], 1234);
  EXPECT_EQ(files[1]["format"], "ogg");
  ok({"audio", "rm", "Note", "take1.wav"});
  // Removing the entry also deletes the copied file; the source in the scratch directory is not
  // involved.
  EXPECT_FALSE(fs::exists(dir / "take1.wav"));
  EXPECT_EQ(ok({"audio", "ls", "Note"}), "ogg             2  take2.raw\n");
  // Not audio by its first bytes, and no --format.
  const Outcome refused = ctl({"audio", "add", "Note", (scratch_.path() / "take2.raw").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("take2.raw is not a recording zorvctl recognises"));
  // Registered as Ogg by hand, it is no recording to the service either:
  // the job is refused with its text.
  const Outcome untranscribed = ctl({"transcribe", "Note"});
  EXPECT_EQ(untranscribed.status, 1);
  EXPECT_THAT(untranscribed.err, HasSubstr("take2.raw"));
}

TEST_F(ZorvctlTest, GrepFindsNamesAndLines) {
  ok({"new", "-p", "Work/Plan"}, "");
  ok({"write", "Work/Plan"}, "alpha\nBeta release\ngamma\n");
  ok({"new", "Beta notes"});
  // The hit inside Work comes before the topic at the top level, as folders are visited first. A
  // content hit carries its line number, here 2 for the second line, while a hit in a name is
  // marked (name).
  EXPECT_EQ(ok({"grep", "Beta"}), "Work/Plan:2: Beta release\nBeta notes (name): Beta notes\n");
  EXPECT_EQ(ok({"grep", "-i", "GAMMA", "Work"}), "Work/Plan:3: gamma\n");
  // "Beta notes" would match as well but lies outside Work, so the folder argument must keep it
  // out.
  EXPECT_EQ(ok({"grep", "-i", "beta", "Work"}), "Work/Plan:2: Beta release\n");
  // An unclosed group is not a valid pattern. Its status 2 differs from the 1 that grep gives when
  // nothing matches.
  EXPECT_EQ(ctl({"grep", "("}).status, 2);
}

TEST_F(ZorvctlTest, SearchPrintsPathsAndMarkedSnippets) {
  ok({"new", "-p", "Work/Plan"}, "");
  // The text has an accented é while the queries below are typed with a plain e, so a hit shows
  // that accents do not matter.
  ok({"write", "Work/Plan"}, "the café opens at nine\n");
  ok({"new", "Cafe list"});
  // The name match first; the match between the service's marks when not on a terminal.
  EXPECT_EQ(ok({"search", "cafe"}), "Cafe list (name): «Cafe» list\nWork/Plan: the «café» opens at nine\n");
  EXPECT_EQ(ok({"search", "cafe", "Work"}), "Work/Plan: the «café» opens at nine\n");
  EXPECT_EQ(ok({"search", "cafe", "-n", "1"}), "Cafe list (name): «Cafe» list\n");
  const json found = ok_json({"search", "nine"});
  ASSERT_EQ(found["hits"].size(), 1u);
  EXPECT_EQ(found["hits"][0]["path"], "Work/Plan");
  const Outcome none = ctl({"search", "nothing"});
  // No hit and a malformed query both give status 1; what sets them apart is the message on
  // standard error in the second case.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  const Outcome bad = ctl({"search", "\"open"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid query: unbalanced quote at byte 0"));
  // The same search on a terminal replaces the marks with escape sequences: 1;31 switches to bold
  // red and 0 switches back.
  Terminal term(on_terminal({"search", "nine"}));
  EXPECT_EQ(term.finish(), 0);
  EXPECT_THAT(term.seen(), HasSubstr("opens at \x1b[1;31mnine\x1b[0m"));
}

TEST_F(ZorvctlTest, EditSavesOnlyAChange) {
  ok({"new", "Note"}, "");
  ok({"write", "Note"}, "old text\n");
  // The program `true` exits with success and leaves the file alone, like an editor closed without
  // a change.
  const Outcome same = ctl({"edit", "Note"}, "", {{"VISUAL", "true"}});
  EXPECT_EQ(same.status, 0);
  EXPECT_THAT(same.err, HasSubstr("unchanged"));
  // The empty VISUAL is removed from the environment, which makes EDITOR count. Its value is a
  // command with arguments, so it cannot be run as a single program name.
  EXPECT_EQ(ctl({"edit", "Note"}, "", {{"VISUAL", ""}, {"EDITOR", "sed -i s/old/new/"}}).status, 0);
  EXPECT_EQ(ok({"cat", "Note"}), "new text\n");
  // `false` stands for an editor that fails, and its failure must become a failure of the edit
  // command.
  EXPECT_EQ(ctl({"edit", "Note"}, "", {{"VISUAL", "false"}}).status, 1);
}

TEST_F(ZorvctlTest, CompletionScriptsKnowTheCommands) {
  const std::string bash = ok({"completion", "bash"});
  EXPECT_THAT(bash, HasSubstr("complete -F _zorvctl zorvctl"));
  EXPECT_THAT(bash, HasSubstr("\"rm\") opts=\"-h --help -r --recursive -y --yes\""));
  write_file(scratch_.path() / "c.bash", bash);
  // With -n bash only parses the script, so this finds syntax errors without running anything.
  EXPECT_EQ(std::system(("bash -n " + (scratch_.path() / "c.bash").string()).c_str()), 0);

  // What a Tab inserts: the script runs in bash with the words typed so far,
  // the program named by the path it was typed as.
  ok({"mkdir", "-p", "My Notes/Sub"});
  ok({"new", "My Notes/First draft"});
  ok({"new", "Other"});
  // Writes a small script that sets the variables bash would set on a Tab, calls the completion
  // function directly and prints each offer on a line of its own. The single quotes keep
  // backslashes in the words as the user typed them.
  auto tab = [&](const std::vector<std::string>& words) {
    std::string line = "source '" + (scratch_.path() / "c.bash").string() + "'; COMP_WORDS=('" +
                       zorvctl_binary().string() + "' --socket '" + server_->socket_path().string() + "'";
    for (const std::string& w : words) line += " '" + w + "'";
    // The program, --socket and its path fill indexes 0 to 2, so the last word has index
    // words.size() + 2: for {"cat", "My"} that is 4. The cursor is on that word.
    line += "); COMP_CWORD=" + std::to_string(words.size() + 2) + "; _zorvctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    write_file(scratch_.path() / "tab.sh", line);
    return run_zorvctl_shell(scratch_.path(), scratch_.path() / "tab.sh");
  };
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  // Words and offers are both in shell form, with spaces escaped by a backslash. Only one level is
  // offered at a time, and the slash after a folder lets the next Tab continue below it.
  const Case cases[] = {
      {{"cat", "My"}, "My\\ Notes/\n"},
      {{"cat", ""}, "My\\ Notes/\nOther\n"},
      {{"cat", "My\\ Notes/"}, "My\\ Notes/Sub/\nMy\\ Notes/First\\ draft\n"},
      {{"cat", "My\\ Notes/F"}, "My\\ Notes/First\\ draft\n"},
      {{"ls", "--js"}, "--json\n"},
      {{"mv", "Other", "My"}, "My\\ Notes/\n"},
      {{"sh"}, "show\n"},
      {{"transcribe", "--app"}, "--append\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tab(c.words), c.offered) << ::testing::PrintToString(c.words);
  EXPECT_THAT(ok({"completion", "fish"}), HasSubstr("complete -c zorvctl -n '__fish_seen_subcommand_from transform'"));
  EXPECT_THAT(ok({"completion", "zsh"}), HasSubstr("bashcompinit"));
}

TEST_F(ZorvctlTest, ExportThenImportIntoAnEmptyServiceGivesTheSameFiles) {
  ok({"mkdir", "-p", "Work/Meetings"});
  ok({"new", "Work/Meetings/Standup", "-"}, "---\nnot front matter\n");
  // The missing line feed has to survive as well: export must not add one, or the imported text
  // would differ from the original.
  ok({"new", "Work/Plan", "-"}, "no line feed at the end");
  ok({"new", "Top"});
  write_file(scratch_.path() / "take1.wav", kWavHead);
  ok({"audio", "add", "Work/Plan", (scratch_.path() / "take1.wav").string()});
  const fs::path first = scratch_.path() / "first", second = scratch_.path() / "second";
  ok({"export", "--to", first.string(), "--audio"});
  EXPECT_EQ(read_file(first / "Work" / "Plan.audio" / "take1.wav"), kWavHead);
  const std::string standup = read_file(first / "Work" / "Meetings" / "Standup.md");
  EXPECT_THAT(standup, ::testing::StartsWith("---\naudio: []\nname: \"Standup\"\nparent: \"Work/Meetings\"\nsid: \""));
  EXPECT_THAT(standup, ::testing::EndsWith("\"\ntransforms: []\n---\n---\nnot front matter\n"));

  std::optional<ServerProcess> empty;
  start(empty, {});
  // From here on the helpers talk to the new, empty service. The first one moves into `empty` and
  // keeps running until the test ends.
  std::swap(server_, empty);
  ok({"import", first.string()});
  ok({"export", "--to", second.string(), "--audio"});
  auto files = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string text = read_file(e.path());
      // The new service may hand out other sids, so that line is cut from both sides. The erase
      // starts at the line feed before "sid:" and stops at the next one, which removes exactly one
      // line.
      if (auto sid = text.find("\nsid: "); sid != std::string::npos) text.erase(sid, text.find('\n', sid + 1) - sid);
      out[fs::relative(e.path(), root).string()] = text;
    }
    return out;
  };
  EXPECT_EQ(files(first), files(second));
  // Three notes and one recording. Without this count two empty exports would also compare equal.
  EXPECT_EQ(files(first).size(), 4u);
}

// Every file of an export, by its path below `root`.
std::map<std::string, std::string> exported_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// The tree is made in the order import makes it (folders, then the notes
// in the order of a walk of sorted names), so that an empty service gives
// every record the same sid and the second export is the first byte for
// byte, front matter included.
TEST_F(ZorvctlTest, ExportImportExportIsExactTransformsAndAudioIncluded) {
  ok({"mkdir", "-p", "Work/Meetings"});
  ok({"new", "Top", "-"}, "top text\n");
  ok({"new", "Work/Meetings/Standup", "-"}, "---\nnot front matter\n");
  ok({"new", "Work/Plan", "-"}, "no line feed at the end");
  const std::string standup = ok_json({"show", "Work/Meetings/Standup"})["sid"];
  const std::string plan = ok_json({"show", "Work/Plan"})["sid"];
  // restore_transform stores the given markdown directly, so the tree gets its transforms without
  // a provider.
  ok({"rpc", "voiceservice.restore_transform", "topic_sid=" + standup, "style=meeting", "markdown=# Minutes\n\n- one"});
  ok({"rpc", "voiceservice.restore_transform", "topic_sid=" + standup, "style=Summary", "markdown=- short\n"});
  ok({"rpc", "voiceservice.restore_transform", "topic_sid=" + plan, "style=email", "markdown=Dear all,\n"});
  write_file(scratch_.path() / "take1.wav", kWavHead);
  ok({"audio", "add", "Work/Plan", (scratch_.path() / "take1.wav").string()});
  const fs::path first = scratch_.path() / "first", second = scratch_.path() / "second";
  ok({"export", "--to", first.string(), "--audio"});
  const auto files = exported_files(first);
  EXPECT_EQ(files.at("Work/Meetings/Standup.meeting.md"), "# Minutes\n\n- one");
  EXPECT_EQ(files.at("Work/Meetings/Standup.Summary.md"), "- short\n");
  EXPECT_EQ(files.at("Work/Plan.email.md"), "Dear all,\n");
  EXPECT_EQ(files.at("Work/Plan.audio/take1.wav"), kWavHead);
  EXPECT_THAT(files.at("Work/Meetings/Standup.md"), HasSubstr("\ntransforms: [\"meeting\",\"Summary\"]\n"));
  // Three notes, three transforms and one recording.
  EXPECT_EQ(files.size(), 7u);

  std::optional<ServerProcess> empty;
  start(empty, {});
  std::swap(server_, empty);
  // From the swapped-in empty service: the counts show that transforms and audio were recognised
  // as belonging to their notes and not imported as notes of their own.
  json imported = ok_json({"import", first.string()});
  EXPECT_EQ(imported["topics"], 3);
  EXPECT_EQ(imported["transforms"], 3);
  EXPECT_EQ(imported["audio_files"], 1);
  EXPECT_EQ(imported["skipped"], json::array());
  ok({"export", "--to", second.string(), "--audio"});
  // No sid is cut out here, unlike in the test before, so the order in which the records are
  // created matters.
  EXPECT_EQ(exported_files(second), files);
  EXPECT_EQ(ok({"cat", "Work/Plan", "--transform", "email"}).substr(0, 10), "Dear all,\n");
}

// Links in an import directory or in the data directory, and files too
// deep or too large for the service: a link is skipped with a warning that
// names it and nothing it points to is read; a file that cannot be imported
// stops the import before any change. Each case imports into a folder of
// its own, made by --into.
TEST_F(ZorvctlTest, HostileFilesAreSkippedOrRefusedBeforeAnyChange) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside / "audio");
  write_file(outside / "secret", "SECRET");
  write_file(outside / "audio" / "take.wav", "SECRET");
  const std::string note_with_audio = "---\naudio: [\"take.wav\"]\nname: \"Note\"\n---\nbody";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // fills the import directory
    int status;
    std::string message;  // in standard error, with the directory for {}
    std::string paths;    // what the case's folder holds afterwards
  };
  // Cases with status 0 import the note and skip the link; those with status 2 leave no path at
  // all, not even the --into folder. The quotes file has 1572864 bytes and passes the size limit,
  // but JSON writes each quote as two characters, and 3145728 is more than the 2097152 one call
  // may hold.
  const Case cases[] = {
      {"LinkedNote",
       [&](const fs::path& d) {
         write_file(d / "Fine.md", "fine");
         fs::create_symlink(outside / "secret", d / "passwd.md");
       },
       0, "skipped {}/passwd.md: a symbolic link", "LinkedNote/\nLinkedNote/Fine\n"},
      {"LinkedAudioDir",
       [&](const fs::path& d) {
         write_file(d / "Note.md", note_with_audio);
         fs::create_directory_symlink(outside / "audio", d / "Note.audio");
       },
       0, "skipped {}/Note.audio: a symbolic link", "LinkedAudioDir/\nLinkedAudioDir/Note\n"},
      {"LinkedAudioFile",
       [&](const fs::path& d) {
         write_file(d / "Note.md", note_with_audio);
         fs::create_directory(d / "Note.audio");
         fs::create_symlink(outside / "audio" / "take.wav", d / "Note.audio" / "take.wav");
       },
       0, "skipped {}/Note.audio/take.wav: a symbolic link", "LinkedAudioFile/\nLinkedAudioFile/Note\n"},
      {"LinkedTransform",
       [&](const fs::path& d) {
         write_file(d / "Note.md", "---\ntransforms: [\"summary\"]\n---\nbody");
         fs::create_symlink(outside / "secret", d / "Note.summary.md");
       },
       0, "skipped {}/Note.summary.md: a symbolic link", "LinkedTransform/\nLinkedTransform/Note\n"},
      {"NestedFrontMatter",
       [&](const fs::path& d) {
         // A good note beside the bad one: the empty list of paths afterwards shows that it was
         // held back too.
         write_file(d / "Fine.md", "fine");
         // The brackets are balanced, so the value is refused for its depth, 200000 levels against
         // a limit of 32, and not for being malformed.
         write_file(d / "Deep.md", "---\naudio: " + std::string(200000, '[') + std::string(200000, ']') + "\n---\n");
       },
       2, "{}/Deep.md: the front matter value of audio nests deeper than 32 levels", ""},
      {"Oversized",
       [&](const fs::path& d) {
         write_file(d / "Fine.md", "fine");
         // 3145728 bytes, above the limit of 2097152 for a single file.
         write_file(d / "Big.md", std::string(3 * 1024 * 1024, 'x'));
       },
       2, "{}/Big.md is larger than 2097152 bytes", ""},
      {"EscapesBeyondOneCall", [&](const fs::path& d) { write_file(d / "Quotes.md", std::string(1536 * 1024, '"')); },
       2, "{}/Quotes.md: its text does not fit one call to the service (at most 2 MiB)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch_.path() / c.name;
    fs::create_directories(dir);
    c.make(dir);
    const Outcome o = ctl({"import", dir.string(), "--into", c.name});
    EXPECT_EQ(o.status, c.status) << o.err;
    std::string message = c.message;
    // Each message holds the placeholder once; it stands for the case's directory, which is known
    // only at run time.
    message.replace(message.find("{}"), 2, dir.string());
    EXPECT_THAT(o.err, HasSubstr(message));
    if (c.status != 0) {
      EXPECT_THAT(o.err, HasSubstr("nothing imported: 1 file cannot be imported"));
    }
    std::string paths;
    const std::string listed = all_paths();
    // Takes one line at a time, its line feed included. all_paths ends every path with a line
    // feed, so each round removes at least one character and the loop ends.
    for (std::string_view rest = listed; !rest.empty();) {
      const std::string_view line = rest.substr(0, rest.find('\n') + 1);
      // Earlier cases leave their folders in the same service, so only the paths below this case's
      // own folder are compared.
      if (line.starts_with(c.name + "/")) paths += line;
      rest.remove_prefix(line.size());
    }
    EXPECT_EQ(paths, c.paths);
    if (c.status == 0) {
      const std::string topic = c.name + "/" + (c.name == "LinkedNote" ? "Fine" : "Note");
      // In the LinkedTransform case the note's front matter names a summary, but since its file
      // was a link, the topic must end up without an entry for it.
      EXPECT_EQ(ok_json({"show", topic})["transforms"], json::array());
    }
  }
  EXPECT_EQ(ok_json({"audio", "ls", "LinkedAudioFile/Note"}), json::array());
  EXPECT_EQ(ok({"cat", "LinkedAudioDir/Note"}), "body");
  EXPECT_EQ(read_file(outside / "secret"), "SECRET");

  // Links planted in the data directory in place of a transform file and
  // an audio file are not followed by export.
  ok({"new", "Planted", "-"}, "text");
  const std::string sid = ok_json({"show", "Planted"})["sid"];
  ok({"rpc", "voiceservice.restore_transform", "topic_sid=" + sid, "style=summary", "markdown=- real"});
  write_file(scratch_.path() / "take.wav", kWavHead);
  ok({"audio", "add", "Planted", (scratch_.path() / "take.wav").string()});
  const fs::path data = server_->data_dir();
  // Only the file is exchanged. The service's entry still lists the transform, so export looks for
  // it and meets the link.
  fs::remove(data / "transforms" / sid / "summary.md");
  fs::create_symlink(outside / "secret", data / "transforms" / sid / "summary.md");
  fs::remove(data / "audio" / sid / "take.wav");
  fs::create_symlink(outside / "audio" / "take.wav", data / "audio" / sid / "take.wav");
  const fs::path out = scratch_.path() / "exported";
  const Outcome exported = ctl({"export", "Planted", "--to", out.string(), "--audio"});
  // Skipping a link is no failure of the export: it warns about both and writes the note itself.
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_THAT(exported.err, HasSubstr("transforms/" + sid + "/summary.md is a symbolic link"));
  EXPECT_THAT(exported.err, HasSubstr("audio/" + sid + "/take.wav is a symbolic link"));
  for (const auto& [file, text] : exported_files(out)) EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET"))) << file;
  EXPECT_FALSE(fs::exists(out / "Planted.summary.md"));
  EXPECT_FALSE(fs::exists(out / "Planted.audio" / "take.wav"));
}

// --into makes the folder and its parents; every file that is not a note
// is listed; a failure past the checks (a name the service rewrites onto an
// existing one) names what was imported and what was not, and leaves no
// part of the failed topic.
TEST_F(ZorvctlTest, ImportMakesItsFolderListsWhatItSkipsAndReportsAFailure) {
  const fs::path dir = scratch_.path() / "notes";
  fs::create_directories(dir / "Sub");
  write_file(dir / "A.md", "a");
  write_file(dir / "picture.png", "png");
  write_file(dir / "Sub" / "B.txt", "b");
  write_file(dir / "Sub" / ".hidden", "h");
  const Outcome o = ctl({"import", dir.string(), "--into", "New/Deeper"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("skipped " + (dir / "picture.png").string() + ": not a note (.md or .txt)\n"));
  EXPECT_THAT(o.err, HasSubstr("skipped " + (dir / "Sub" / ".hidden").string() + ": not a note (.md or .txt)\n"));
  // The folders New and Deeper come from --into and Sub from the directory, which makes 3; A.md
  // and B.txt are the 2 topics, and both lose their extension.
  EXPECT_THAT(o.err, HasSubstr("imported 3 folders and 2 topics"));
  EXPECT_EQ(all_paths(), "New/\nNew/Deeper/\nNew/Deeper/A\nNew/Deeper/Sub/\nNew/Deeper/Sub/B\n");

  const fs::path clash = scratch_.path() / "clash";
  fs::create_directories(clash);
  write_file(clash / "A.md", "a");
  write_file(clash / "B:x.md", "b");
  write_file(clash / "C.md", "c");
  // Takes the name that "B:x" is stored as, because the colon becomes an underscore. The clash
  // therefore shows only when the service creates the topic.
  ok({"new", "Target/B_x", "-p"});
  const Outcome failed = ctl({"import", clash.string(), "--into", "Target"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("imported " + (clash / "A.md").string() + " as Target/A\n"));
  EXPECT_THAT(failed.err, HasSubstr("not imported " + (clash / "B:x.md").string() + "\n"));
  EXPECT_THAT(failed.err, HasSubstr("not imported " + (clash / "C.md").string() + "\n"));
  EXPECT_THAT(failed.err, HasSubstr("import stopped: Invalid input: Topic already exists (1 of 3 topics imported"));
  // A was created before the failure and stays, C was not attempted, and B_x is the topic that
  // existed before.
  EXPECT_EQ(ok({"ls", "Target"}), "A\nB_x\n");
}

TEST_F(ZorvctlTest, ExportRefusesADirectoryThatIsNotEmptyWithoutForce) {
  ok({"new", "Note", "-"}, "new text");
  const fs::path out = scratch_.path() / "out";
  fs::create_directories(out);
  write_file(out / "Note.md", "old");
  write_file(out / "other", "kept");
  const Outcome refused = ctl({"export", "--to", out.string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr(out.string() + " is not empty (pass --force to write into it)"));
  EXPECT_EQ(read_file(out / "Note.md"), "old");
  // Forcing overwrites the files that export itself writes and leaves others alone, as the check
  // on `other` shows.
  ok({"export", "--to", out.string(), "--force"});
  EXPECT_THAT(read_file(out / "Note.md"), ::testing::EndsWith("---\nnew text"));
  EXPECT_EQ(read_file(out / "other"), "kept");
  // Directories missing on the way to the target are created, parents included.
  ok({"export", "--to", (scratch_.path() / "made" / "below").string()});
  EXPECT_TRUE(fs::exists(scratch_.path() / "made" / "below" / "Note.md"));
}

TEST_F(ZorvctlTest, RefusesWhatWouldLoseOrHideANote) {
  ok({"mkdir", "Work", "Home"});  // several at once
  ok({"new", "Work/Plan"}, "");
  ok({"write", "Work/Plan"}, "keep me");
  ok({"new", "Home/Plan"});
  ok({"new", "Work/Draft"});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  // The second case names only a folder, so the name Plan is added and the clash is with
  // Work/Plan; the third would put a folder where a topic stands. A grep without a match has
  // status 1 and says nothing.
  const Case cases[] = {
      {{"mv", "Work/Draft", "Work/Plan"}, "", 1, "destination exists: Work/Plan"},
      {{"mv", "Home/Plan", "Work"}, "", 1, "destination exists: Work/Plan"},
      {{"mv", "Home", "Work/Plan"}, "", 1, "destination exists: Work/Plan"},
      {{"write", "Work/Plan"}, "", 2, "the input is empty; nothing written (--allow-empty empties the topic)"},
      {{"grep", "nothing like this"}, "", 1, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = ctl(c.args, c.input);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    // Compares the whole of standard error, so an additional line would fail the case as well.
    EXPECT_EQ(o.err, c.message.empty() ? "" : "zorvctl: " + c.message + "\n") << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(ok({"cat", "Work/Plan"}), "keep me");
  EXPECT_EQ(ok({"ls", "Work"}), "Draft\nPlan\n");
  ok({"write", "--allow-empty", "Work/Plan"}, "");
  EXPECT_EQ(ok({"cat", "Work/Plan"}), "");

  // At a terminal it says where it reads from; an end of input at once
  // writes nothing.
  ok({"write", "Work/Plan"}, "keep me");
  Terminal term(on_terminal({"write", "Work/Plan"}));
  ASSERT_TRUE(term.read_until("reading the content from standard input")) << term.seen();
  // Typed at the start of a line, this ends the input with nothing read, which must count as empty
  // input with the same status 2 as above.
  term.type("\x04");
  EXPECT_EQ(term.finish(), 2) << term.seen();
  EXPECT_EQ(ok({"cat", "Work/Plan"}), "keep me");
}

TEST_F(ZorvctlTest, SaysWhatANameIsStoredAs) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::string path;  // where it is now
  };
  // The order matters: each path uses the stored name from the case before, first the folder and
  // then the topic in it. The curly apostrophe takes three bytes in UTF-8 but becomes a single
  // underscore.
  const Case cases[] = {
      {{"mkdir", "Q3: plans"}, "zorvctl: \"Q3: plans\" is stored as \"Q3_ plans\"\n", "Q3_ plans"},
      {{"new", "Q3_ plans/it’s done"}, "zorvctl: \"it’s done\" is stored as \"it_s done\"\n", "Q3_ plans/it_s done"},
      {{"mv", "Q3_ plans/it_s done", "Q3_ plans/a.b"}, "zorvctl: \"a.b\" is stored as \"a_b\"\n", "Q3_ plans/a_b"},
      {{"new", "Plain"}, "", "Plain"},
  };
  for (const Case& c : cases) {
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.said);
    EXPECT_EQ(ctl({"show", c.path}).status, 0) << c.path;
  }
}

TEST_F(ZorvctlTest, RecordsFiledWhereNoFolderIsStayVisible) {
  ok({"mkdir", "-p", "A/B/C"});
  ok({"new", "Top"});
  // Needs a raw call, since `new` refuses a parent that does not exist while the service accepts
  // it.
  ok({"rpc", "voiceservice.create_topic", "name=Lost", "parent_path=Ghost/Deep"});
  // The totals count real folders only: A, B and C make 3, while Ghost and Deep are shown but left
  // out.
  EXPECT_EQ(ok({"tree"}),
            ".\n├── A/\n│   └── B/\n│       └── C/\n├── Ghost/ (no folder)\n│   └── Deep/ (no folder)\n"
            "│       └── Lost\n└── Top\n\n3 folders, 2 topics\n");
  // With -L 1 the totals cover only what is printed, so B, C and Lost do not count and Ghost again
  // does not.
  EXPECT_EQ(ok({"tree", "-L", "1"}), ".\n├── A/\n├── Ghost/ (no folder)\n└── Top\n\n1 folder, 1 topic\n");
  // Depth is measured from the named folder, which heads the tree but is not counted: B and C make
  // 2.
  EXPECT_EQ(ok({"tree", "-L", "2", "A"}), "A/\n└── B/\n    └── C/\n\n2 folders, 0 topics\n");
  EXPECT_EQ(ok({"ls"}), "A/\nGhost/ (no folder)\nTop\n");
  EXPECT_EQ(ok({"ls", "Ghost/Deep"}), "Lost\n");
  EXPECT_EQ(ok({"cat", "Ghost/Deep/Lost"}), "");
  // The second entry, after the folder A. It has no sid, because no record stands behind it.
  json ghost = ok_json({"ls"})[1];
  EXPECT_EQ(ghost, (json{{"kind", "folder"}, {"missing", true}, {"name", "Ghost"}, {"path", "Ghost"}}));
  EXPECT_THAT(ok({"show", "Ghost"}), HasSubstr("no folder has this path"));
  const std::string sid = ok_json({"show", "Top"})["sid"];
  EXPECT_THAT(ok({"show", "Top"}), HasSubstr("sid:         @" + sid + "\n"));
  EXPECT_THAT(ok({"ls", "-l"}), ::testing::StartsWith("@"));  // no header when read by a program
  Terminal term(on_terminal({"--no-color", "ls", "-l"}));
  EXPECT_EQ(term.finish(), 0);
  EXPECT_THAT(term.seen(), ::testing::StartsWith("SID         BYTES AUDIO XFORM  NAME\r\n"));
}

TEST_F(ZorvctlTest, AMissingProviderKeyNamesWhereKeysGo) {
  zorv_test::ServerOptions options;
  // Takes away each of the keys, and the credentials directory as well, so that settings on the
  // machine running the tests cannot supply a provider.
  for (const char* name :
       {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "GROQ_API_KEY", "DEEPINFRA_API_KEY", "CREDENTIALS_DIRECTORY"}) {
    options.env[name] = std::string(zorv_test::kUnset);
  }
  std::optional<ServerProcess> keyless;
  start(keyless, options);
  std::swap(server_, keyless);
  ok({"new", "Note"});
  ok({"write", "Note"}, "text");
  const Outcome o = ctl({"transform", "Note", "summary"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("not available on any configured provider\nhint: "));
  for (const char* named : {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY", "GROQ_API_KEY", "DEEPINFRA_API_KEY",
                            "$CREDENTIALS_DIRECTORY/<VARIABLE>", "LoadCredential="}) {
    EXPECT_THAT(o.err, HasSubstr(named));
  }
}

TEST_F(ZorvctlTest, RemovingAFolderAsksOnATerminal) {
  ok({"mkdir", "-p", "Work/Sub"});
  ok({"new", "Work/Sub/A"});
  ok({"new", "Work/B"});
  {
    // The inner block ends this session before the folder is looked at and the command is run
    // again.
    Terminal no(on_terminal({"rm", "-r", "Work"}));
    // The answer is typed only after the question has appeared, so it cannot arrive before the
    // program is ready for it.
    ASSERT_TRUE(no.read_until("[y/N] ")) << no.seen();
    // The folder itself is included: Work and Sub are the 2 folders, A and B the 2 topics.
    EXPECT_THAT(no.seen(), HasSubstr("This removes Work: 2 folders, 2 topics, 0 audio files."));
    no.type("n\n");
    EXPECT_EQ(no.finish(), 2);
  }
  EXPECT_EQ(ok({"ls"}), "Work/\n");
  Terminal yes(on_terminal({"rm", "-r", "Work"}));
  ASSERT_TRUE(yes.read_until("[y/N] ")) << yes.seen();
  yes.type("y\n");
  EXPECT_EQ(yes.finish(), 0) << yes.seen();
  EXPECT_EQ(ok({"ls"}), "");
}

class ZorvctlTransformTest : public ZorvctlTest {
 protected:
  // Replaces the base version, so only one service is started. The fake is a member and therefore
  // already exists when its settings are passed on.
  void SetUp() override { start(server_, zorv_test::only_provider(fake_)); }
  FakeProvider fake_;
};

TEST_F(ZorvctlTransformTest, PrintsTheMarkdownAndChecksTheStyleFirst) {
  ok({"new", "Note"}, "");
  ok({"write", "Note"}, "we shipped it");
  fake_.push(FakeProvider::completion("- shipped\n"));
  EXPECT_EQ(ok({"transform", "Note", "summary"}), "- shipped\n");
  EXPECT_EQ(ok({"cat", "Note", "--transform", "summary"}), "- shipped\n");
  const Outcome bad = ctl({"transform", "Note", "Summary"});
  // Style names are compared exactly, capitals included. The count of one request below shows that
  // zorvctl refused this style without the provider being asked.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("unknown style Summary (one of: spellcheck, specs, code"));
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(ok({"styles"}).substr(0, 17), "spellcheck\nspecs\n");
  fake_.push(FakeProvider::completion("# Minutes"));
  json result = ok_json({"transform", "--quiet", "Note", "meeting"});
  EXPECT_EQ(result["markdown"], "# Minutes");
  // The stored text has no final line feed and gets one when printed, whereas the first reply
  // already ended with one and was printed unchanged.
  EXPECT_EQ(ok({"cat", "Note", "--transform", "meeting"}), "# Minutes\n");
  EXPECT_EQ(result["topic"]["transforms"].size(), 2u);
  EXPECT_EQ(ok({"grep", "--transforms", "Minutes"}), "Note (meeting):1: # Minutes\n");
}

TEST_F(ZorvctlTransformTest, ShowsASpinnerOnATerminal) {
  ok({"new", "Note"}, "");
  ok({"write", "Note"}, "we shipped it");
  zorv_test::FakeReply slow = FakeProvider::completion("done");
  // Holds the reply back long enough for the spinner to be drawn, and short enough for its elapsed
  // time to begin with "0.".
  slow.delay = std::chrono::milliseconds(600);
  fake_.push(slow);
  Terminal term(on_terminal({"--no-color", "transform", "Note", "summary"}));
  EXPECT_EQ(term.finish(), 0) << term.seen();
  EXPECT_THAT(term.seen(), HasSubstr("transforming Note (summary) 0."));
  // The escape sequence clears the rest of the line, so the spinner is wiped before the result is
  // printed in its place.
  EXPECT_THAT(term.seen(), ::testing::EndsWith("\x1b[Kdone\r\n"));
}

// Recordings spoken by flite, transcribed by the service's offline
// recogniser (no network). A word error rate of at most a quarter passes,
// as in the service's own transcription tests.
constexpr double kMaxWordErrorRate = 0.25;

TEST_F(ZorvctlTest, AddedRecordingsAreTranscribedIntoTheTopic) {
  using core::testing::spoken_sentences;
  using core::testing::word_error_rate;
  const auto& spoken = core::testing::spoken_set();
  const fs::path wav = scratch_.path() / "take1.wav";
  fs::copy_file(spoken.sentence(0), wav);
  const auto& encodings = core::testing::encodings();
  const auto m4a_encoding = std::ranges::find(encodings, std::string("m4a/aac"), &core::testing::Encoding::name);
  // Stops the test if the encoding is not in the list, since the iterator is dereferenced in the
  // next statement.
  ASSERT_NE(m4a_encoding, encodings.end());
  const fs::path m4a = core::testing::encode(spoken.sentence(1), *m4a_encoding, scratch_.path());  // speech.m4a
  ok({"new", "Note"});

  // Added and transcribed: the text printed, kept, and made the empty content.
  const std::string printed = ok({"audio", "add", "Note", wav.string(), "--transcribe"});
  EXPECT_LE(word_error_rate(spoken_sentences()[0], printed), kMaxWordErrorRate) << printed;
  EXPECT_EQ(ok({"cat", "--transcript", "Note"}), printed);
  // The printed text ends with a line feed that is not part of the stored content.
  EXPECT_EQ(ok({"cat", "Note"}) + "\n", printed);

  // An M4A, its format found in its bytes; its text goes after the content.
  ok({"audio", "add", "Note", m4a.string(), "--transcribe", "--append"});
  const json files = ok_json({"audio", "ls", "Note"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["format"], "wav");
  EXPECT_EQ(files[1]["format"], "m4a");
  const std::string content = ok({"cat", "Note"});
  // Both sentences are expected in the order in which they were added, which shows that --append
  // kept the first text.
  EXPECT_LE(word_error_rate(spoken_sentences()[0] + " " + spoken_sentences()[1], content), kMaxWordErrorRate)
      << content;
  EXPECT_LE(word_error_rate(spoken_sentences()[1], ok({"cat", "--transcript", "Note", "speech.m4a"})),
            kMaxWordErrorRate);

  // Two recordings: one must be named. Without a terminal nothing but the
  // text is written; --no-content leaves the content alone.
  const Outcome several = ctl({"transcribe", "Note"});
  EXPECT_EQ(several.status, 2);
  EXPECT_THAT(several.err, HasSubstr("Note has 2 recordings; name one: take1.wav, speech.m4a"));
  const Outcome again = ctl({"transcribe", "Note", "take1.wav", "--no-content"});
  // No progress output may appear here, so the check that follows asks for an entirely empty
  // standard error.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_LE(word_error_rate(spoken_sentences()[0], again.out), kMaxWordErrorRate) << again.out;
  EXPECT_EQ(ok({"cat", "Note"}), content);

  const std::string shown = ok({"show", "Note"});
  EXPECT_THAT(shown, HasSubstr("transcripts:\n  take1.wav (pocketsphinx (small offline recogniser), "));
  EXPECT_THAT(shown, HasSubstr("\n  speech.m4a (pocketsphinx (small offline recogniser), "));
  const json listed = ok_json({"show", "Note"})["transcripts"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GE(listed[1].value("words", 0), 4);
  EXPECT_GT(listed[1].value("duration", 0.0), 1.0);
}

// SIGINT while the progress bar is drawn: the job is cancelled on the
// service, zorvctl exits 130, and no transcript or content is written.
TEST_F(ZorvctlTest, AnInterruptCancelsTheTranscription) {
  // The three sentences six times over (about 70 s): far longer than the
  // moment between the first progress bar and the signal.
  const fs::path recording = scratch_.path() / "long.wav";
  // The option counts repetitions after the first pass, so 5 gives six in all. Copying the stream
  // avoids encoding it again.
  core::testing::run_tool("ffmpeg -nostdin -v error -y -stream_loop 5 -i '" +
                          core::testing::spoken_set().source().string() + "' -c copy '" + recording.string() + "'");
  ok({"new", "Long"});
  ok({"audio", "add", "Long", recording.string()});
  Terminal term(on_terminal({"transcribe", "Long"}));
  // A drawn progress bar shows that the job exists on the service; an earlier signal would find
  // nothing to cancel.
  ASSERT_TRUE(term.read_until("%  pocketsphinx")) << term.seen();
  term.signal(SIGINT);
  EXPECT_EQ(term.finish(), 130);
  const std::string marker = "interrupted; the transcription job ";
  const std::size_t at = term.seen().find(marker);
  ASSERT_NE(at, std::string::npos) << term.seen();
  // The 16 characters after the marker are the job id, which is needed to ask the service about
  // the same job.
  const std::string id = term.seen().substr(at + marker.size(), 16);
  EXPECT_THAT(term.seen(), HasSubstr(id + " is cancelled"));
  // The recogniser stops at its next block.
  json status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The job may still report itself as running for a while after the cancel request, so its state
  // is polled every 100 ms. The time limit ends the loop if it never changes, and the check below
  // then fails with the last answer.
  for (;;) {
    status = ok_json({"rpc", "voiceservice.transcription_status", "job_id=" + id});
    if (status.value("state", "") != "running" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.value("state", ""), "cancelled") << status.dump();
  EXPECT_EQ(ok({"cat", "Long"}), "");
  // Status 3 means that there is no transcript to show, so the cancelled job left no partial one.
  EXPECT_EQ(ctl({"cat", "--transcript", "Long"}).status, 3);
}

// A link planted in the topic's audio directory, in place of the file or of
// the directory itself, is never written through.
TEST_F(ZorvctlTest, AudioAddRefusesALinkPlantedInTheAudioDirectory) {
  ok({"new", "Note"});
  const std::string sid = ok_json({"show", "Note"})["sid"];
  const fs::path dir = server_->data_dir() / "audio" / sid;
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "take.wav", "KEEP");
  fs::create_directories(dir);
  fs::create_symlink(outside / "take.wav", dir / "take.wav");
  const fs::path source = scratch_.path() / "take.wav";
  // Begins with a real WAV header, so a refusal cannot come from the check of the format.
  write_file(source, kWavHead + "new");

  const Outcome file_link = ctl({"audio", "add", "Note", source.string()});
  EXPECT_EQ(file_link.status, 1);
  EXPECT_THAT(file_link.err, HasSubstr("audio/" + sid + "/take.wav is a symbolic link"));
  // The link must still be a link: replacing it with the new file would also leave the outside
  // file unharmed, but is not what is expected.
  EXPECT_TRUE(fs::is_symlink(dir / "take.wav"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // The link goes first, because fs::remove deletes a directory only when it is empty.
  fs::remove(dir / "take.wav");
  fs::remove(dir);
  // Now the directory itself leads outside, so a new file would land there even though its own
  // name is not a link.
  fs::create_directory_symlink(outside, dir);
  EXPECT_NE(ctl({"audio", "add", "Note", source.string()}).status, 0);

  EXPECT_EQ(read_file(outside / "take.wav"), "KEEP");
  // Still a single entry outside, so neither the recording nor a temporary file was written
  // through the linked directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(ok_json({"audio", "ls", "Note"}), json::array());
}

}  // namespace
