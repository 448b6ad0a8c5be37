// The service under a service manager and at the command line: socket
// activation, readiness, status and watchdog messages, priority prefixes
// for the journal, provider keys from credential files, the log directory,
// SIGHUP after a log rotation, and the answers to --help, --version and a
// bad argument.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "core/version.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zorv_test::FakeProvider;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;
using zorv_test::TempDir;

// Runs the real server as a child process and checks what it shows from outside: exit status,
// output, socket file, log file, notify messages and requests sent to a provider. A test sets up
// temporary directories and environment first, because the child gets them at its start, and then
// launches it either as a running server or to its exit. Tests that need log output go through one
// helper, which makes a fake provider refuse a request once. Effects that may lag behind a reply
// or a signal are polled against one shared time limit.
constexpr auto kPatience = std::chrono::seconds(10);

// Ends the whole test binary when the server does not start: the function must return a
// ServerProcess, and without one there is nothing to hand back. The failure is recorded first so
// that the reason is printed.
ServerProcess start_server(ServerOptions options) {
  auto started = ServerProcess::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return std::move(*started);
}

// Polls `done` until it holds or kPatience has passed; whether it held.
template <class Done>
bool eventually(Done done) {
  // The steady clock keeps the limit right when the wall clock is changed. The condition is tested
  // before the time, so it runs at least once, and a change during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Makes the server emit one warning ("Transform failed: …"): the provider
// refuses the first attempt of a transform and answers the retry.
// Each call works on a topic of its own.
void provoke_warning(const ServerProcess& server, FakeProvider& fake) {
  // Shared by all calls in this test binary, so names run "Standup 1", "Standup 2" and so on. The
  // hangup test calls this twice on one server and needs two different topics.
  static int topics = 0;
  json created = zorv_test::rpc_call(server.socket_path(), "voiceservice.create_topic",
                                     {{"name", "Standup " + std::to_string(++topics)}, {"parent_path", ""}});
  const std::string sid = zorv_test::sid_text(created["result"]["sid"]);
  // An ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  ASSERT_FALSE(sid.empty()) << created.dump();
  zorv_test::rpc_call(server.socket_path(), "voiceservice.save_content", {{"topic_sid", sid}, {"content", "x"}});
  // Must be queued before the transform is requested, since the call below returns only when the
  // server has replied. One refusal is queued, so the retry gets through and the reply holds a
  // result.
  fake.push({.status = 429});
  json reply = zorv_test::rpc_call(server.socket_path(), "voiceservice.transform_content",
                                   {{"topic_sid", sid}, {"style", "Summary"}});
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
}

TEST(CommandLine, AnswersHelpVersionAndBadArgumentsWithoutTouchingAnyFile) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stdout_start;
    std::string stderr_start;
  } cases[] = {
      {{"--version"}, 0, "zorv_voice_server " + std::string(core::kVersion) + "\n", ""},
      {{"--help"}, 0, "Usage: zorv_voice_server [--help | --version | --migrate-devices N IDS]\n", ""},
      {{"--bogus"}, 2, "", "zorv_voice_server: unexpected argument '--bogus'"},
      {{"--version", "extra"}, 2, "", "zorv_voice_server: unexpected argument 'extra'"},
      {{"serve"}, 2, "", "zorv_voice_server: unexpected argument 'serve'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto exited = ServerProcess::run_to_exit({.args = c.args});
    ASSERT_TRUE(WIFEXITED(exited.wait_status)) << exited.wait_status;
    EXPECT_EQ(WEXITSTATUS(exited.wait_status), c.status);
    EXPECT_THAT(exited.stdout_text, StartsWith(c.stdout_start));
    // StartsWith with an empty prefix matches any text, so silence on standard output needs this
    // exact comparison.
    if (c.stdout_start.empty()) {
      EXPECT_EQ(exited.stdout_text, "");
    }
    EXPECT_THAT(exited.stderr_text, StartsWith(c.stderr_start));
    // The prefix leaves the rest of the message open; counting newlines pins it to a single line,
    // with no usage text after it.
    if (!c.stderr_start.empty()) {
      EXPECT_EQ(std::count(exited.stderr_text.begin(), exited.stderr_text.end(), '\n'), 1);
    }
    // The exited server still owns its temporary root, so the directories can be looked up after
    // the process is gone.
    const fs::path root = exited.root->path();
    for (const char* untouched : {"home/zorv", "data", "sock"}) EXPECT_FALSE(fs::exists(root / untouched)) << untouched;
  }
  auto help = ServerProcess::run_to_exit({.args = {"--help"}}).stdout_text;
  for (const char* named : {"ZORV_SOCKET_DIR", "ZORV_VOICE_DATA", "SPDLOG_LEVEL", "OPENROUTER_API_KEY",
                            "CREDENTIALS_DIRECTORY", "ZORV_LOG_DIR", "server.log", "rpc.sock"}) {
    EXPECT_THAT(help, HasSubstr(named));
  }
}

TEST(SocketActivation, ServesThePassedSocketAndLeavesItToSystemdAtTheStop) {
  TempDir sockets;
  // This is the path the server would itself derive from ZORV_SOCKET_DIR. A server that ignored
  // the passed socket would therefore act on this same file, which the inode check below is there
  // to notice.
  const fs::path socket = sockets.path() / "zorv_voice" / "rpc.sock";
  // Binding a Unix socket does not create missing directories, so the parent has to exist before
  // the launcher runs.
  fs::create_directories(socket.parent_path());
  // systemd-socket-activate binds the socket, waits for the first client
  // and then runs the server with LISTEN_FDS, passing on only the variables
  // named with -E.
  ServerOptions options{
      .env = {{"ZORV_SOCKET_DIR", sockets.path().string()}},
      .launcher = {"systemd-socket-activate", "-l", socket.string(), "-E", "HOME", "-E", "ZORV_VOICE_DATA", "-E",
                   "ZORV_SOCKET_DIR", "-E", "ASAN_OPTIONS", "-E", "UBSAN_OPTIONS"},
  };
  ServerProcess server = start_server(options);
  // Taken before the stop, to compare with the file found afterwards: same inode means that the
  // socket file was neither removed nor replaced.
  struct stat before {};
  ASSERT_EQ(::lstat(socket.c_str(), &before), 0);
  json health = zorv_test::rpc_call(socket, "rpc.health");
  EXPECT_EQ(health["result"]["status"], "ok") << health.dump();
  json created = zorv_test::rpc_call(socket, "voiceservice.create_folder", {{"name", "Work"}, {"parent_path", ""}});
  EXPECT_TRUE(created.contains("result")) << created.dump();

  int status = server.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status << " " << server.stderr_text();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat after {};
  ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << "the socket file was removed";
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino) << "the server bound a socket of its own";
  EXPECT_EQ(server.stderr_text().find("Error"), std::string::npos) << server.stderr_text();
}

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() / "notify") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the array, so the path always
    // ends in a null byte.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Datagrams keep message boundaries, so one recv gives one whole notification. Binding in the
    // constructor means the address exists before a server is told of it.
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
  }
  std::string path() const { return path_.string(); }

  // Messages until one contains `wanted` (returned), or kPatience passes ("").
  std::string wait_for(std::string_view wanted) {
    // Messages are consumed as they are read, so waits must follow the order of sending: a wait
    // for "STOPPING=1" passes over queued watchdog messages, and a later wait cannot find them
    // again.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_.get(), POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::string message(buffer, static_cast<size_t>(n));
      // Recorded whether it matches or not, so that a test can count messages that a wait passed
      // over.
      seen_.push_back(message);
      if (message.find(wanted) != std::string::npos) return message;
    }
    return {};
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  // Declared before path_, because members are initialised in this order and path_ is built from
  // the directory.
  TempDir dir_;
  fs::path path_;
  core::UniqueFd fd_;
  std::vector<std::string> seen_;
};

TEST(Notifications, ReportsReadinessFeedsTheWatchdogAndReportsTheStop) {
  NotifySocket manager;
  // WATCHDOG_USEC is in microseconds: 200000 is 0.2 s, so many watchdog periods fit into the ten
  // seconds a wait may take.
  ServerProcess server = start_server({.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}}});
  std::string ready = manager.wait_for("READY=1");
  EXPECT_EQ(ready, "READY=1\nSTATUS=Serving on " + server.socket_path().string());
  EXPECT_EQ(manager.wait_for("WATCHDOG=1"), "WATCHDOG=1");
  // The first message is already consumed, so this needs a second one and shows that the feeding
  // repeats.
  EXPECT_EQ(manager.wait_for("WATCHDOG=1"), "WATCHDOG=1");
  int status = server.stop(SIGTERM);
  // Can be read after the process has exited, because the datagram stays queued in this test's
  // socket.
  EXPECT_EQ(manager.wait_for("STOPPING=1"), "STOPPING=1\nSTATUS=Stopping");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Looks through everything received up to the stop message: readiness must be announced once,
  // not repeated with the watchdog messages.
  EXPECT_EQ(std::count(manager.seen().begin(), manager.seen().end(), ready), 1);
}

// Creates `file` (empty) and gives the JOURNAL_STREAM value that names it,
// or, when not `matching`, one that names another inode on its device.
std::string journal_stream_for(const fs::path& file, bool matching) {
  // The file has to exist before its device and inode can be read, and the server must later write
  // to this same file for the value to match.
  write_file(file, "");
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  // For device 5 and inode 77 this gives "5:77" when matching and "5:78" when not.
  return std::to_string(info.st_dev) + ":" + std::to_string(matching ? info.st_ino : info.st_ino + 1);
}

TEST(JournalStream, PrefixesConsoleLinesWithTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching" : "not matching");
    TempDir dir;
    const fs::path stderr_file = dir.path() / "stderr";
    const std::string stream = journal_stream_for(stderr_file, matching);
    FakeProvider fake;
    ServerOptions options = zorv_test::only_provider(fake);
    options.env["JOURNAL_STREAM"] = stream;
    options.stderr_file = stderr_file;
    ServerProcess server = start_server(options);
    provoke_warning(server, fake);
    const std::string text = server.stderr_text();
    const std::string line_start = matching ? "<4>[WARN] Transform failed: " : "[WARN] Transform failed: ";
    EXPECT_THAT(text, StartsWith(line_start)) << text;
    // The leading newline ties the match to the start of a line, so the second line must carry its
    // own prefix, or none at all when the stream does not match.
    EXPECT_THAT(text, HasSubstr("\n" + (matching ? std::string("<4>") : std::string()) + "[WARN] Transform retry 2/3"));
    if (!matching) {
      EXPECT_THAT(text, Not(HasSubstr("<4>")));
    }
  }
}

TEST(JournalStream, MarksAStartUpErrorAsAnError) {
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching" : "not matching");
    TempDir dir;
    const fs::path stderr_file = dir.path() / "stderr";
    // A regular file where the data path needs a directory: nothing can be created below it, so
    // start-up fails.
    write_file(dir.path() / "a-file", "");
    auto exited = ServerProcess::run_to_exit({
        .env = {{"JOURNAL_STREAM", journal_stream_for(stderr_file, matching)},
                {"ZORV_VOICE_DATA", (dir.path() / "a-file" / "data").string()}},
        .stderr_file = stderr_file,
    });
    ASSERT_TRUE(WIFEXITED(exited.wait_status)) << exited.wait_status;
    EXPECT_EQ(WEXITSTATUS(exited.wait_status), 1);
    // In the syslog levels 3 is an error and 4 a warning, hence "<3>" here and "<4>" for the
    // transform warnings.
    EXPECT_THAT(exited.stderr_text, StartsWith(matching ? "<3>Error: " : "Error: "));
  }
}

TEST(Credentials, AnUnsetKeyIsReadFromTheCredentialsDirectory) {
  TempDir credentials;
  // The file ends in a newline and the header expected below does not, so the server has to strip
  // it.
  write_file(credentials.path() / "OPENROUTER_API_KEY", "cred-secret\n");
  FakeProvider fake;
  ServerOptions options = zorv_test::only_provider(fake);
  options.env["OPENROUTER_API_KEY"] = std::string(zorv_test::kUnset);
  options.env["CREDENTIALS_DIRECTORY"] = credentials.path().string();
  ServerProcess server = start_server(options);
  provoke_warning(server, fake);
  auto requests = fake.requests();
  // One request for the refused attempt and one for the retry; both must carry the key.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer cred-secret");
}

TEST(LogDirectory, ZorvLogDirHoldsTheLogFileInsteadOfHome) {
  TempDir logs;
  FakeProvider fake;
  ServerOptions options = zorv_test::only_provider(fake);
  options.env["ZORV_LOG_DIR"] = (logs.path() / "log/zorv-voice").string();
  ServerProcess server = start_server(options);
  provoke_warning(server, fake);
  const fs::path log = logs.path() / "log/zorv-voice/zorv/voice/server.log";
  // Polled, as the line may reach the file after the RPC has been answered. The directories under
  // ZORV_LOG_DIR do not exist beforehand, so the server has to make them.
  EXPECT_TRUE(eventually([&] { return read_file(log).find("Transform retry 2/3") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(server.home() / "zorv/var/logs"));
}

// Whether the process holds a descriptor on `path`.
bool holds_open(pid_t pid, const fs::path& path) {
  // With an error code, a process directory that cannot be opened gives an empty listing and so
  // false. A descriptor closed during the scan yields an empty path, which does not match.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(Hangup, ReopensTheLogFileAfterItWasRenamedAwayAndKeepsServing) {
  FakeProvider fake;
  ServerProcess server = start_server(zorv_test::only_provider(fake));
  const fs::path log = server.home() / "zorv/var/logs/zorv/voice/server.log";
  const fs::path rotated = log.string() + ".old";
  provoke_warning(server, fake);
  // The first warnings must be in the file before it is renamed, or they could still be on their
  // way when its text is compared.
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Transform retry 2/3") != std::string::npos; }));
  fs::rename(log, rotated);
  // A rename does not affect an open descriptor, and its /proc link shows the new name. This
  // proves that the old file is in use, so that the wait below means something.
  ASSERT_TRUE(holds_open(server.pid(), rotated));

  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // The signal is handled at some time after kill returns. Without this wait the second warning
  // could still go to the old file.
  ASSERT_TRUE(eventually([&] { return !holds_open(server.pid(), rotated); })) << "the old file is still open";
  // Read only once the server has let go of the file, so any later difference would be a write
  // that went to the wrong place.
  const std::string old_text = read_file(rotated);
  provoke_warning(server, fake);
  // The earlier retry line moved away with the rename, so a match here can only come from the
  // second warning.
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Transform retry 2/3") != std::string::npos; }));
  EXPECT_EQ(read_file(rotated), old_text);
  EXPECT_THAT(old_text, HasSubstr("Transform failed: "));

  int status = server.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(server.socket_path()));
}

}  // namespace
