// Two devices sharing one store through a real file-sync engine: two
// Syncthing instances on loopback (no discovery, relays, NAT, usage
// reporting or upgrades; fixed device ids from generated certificates; asked
// over their REST API whether a folder is idle and complete), each carrying
// the data directory of one real server. The devices run seeded random
// operations and the races that lose notes without contributor ids, with the
// engine's connection paused and resumed; once everything has converged, the
// store must hold: disjoint sids in each device's class, identical folder
// and topic files with no conflict or temporary file left, every last
// acknowledged write present, no topic filed under a missing folder,
// counters that only grew and a configuration that never changed. The
// control (both devices left at id 0, no migration) shows that those checks
// do fail when the store is not prepared.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorv_test::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kSyncthing = "/usr/bin/syncthing";
constexpr const char* kFolderId = "zorv";
constexpr int kContributors = 4;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A loopback port nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What a command prints on standard output.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One Syncthing instance, stopped and reaped at destruction.
class Syncthing {
 public:
  Syncthing(fs::path home, std::string name) : home_(std::move(home)), name_(std::move(name)) {
    fs::create_directories(home_ / "home");
    output_of("HOME=" + (home_ / "home").string() + " " + kSyncthing +
              " generate --no-default-folder --home=" + home_.string() + " >/dev/null 2>&1");
    const std::string shown = output_of("HOME=" + (home_ / "home").string() + " " + kSyncthing +
                                        " --home=" + home_.string() + " --device-id 2>/dev/null");
    id_ = shown.substr(0, shown.find_first_of("\r\n"));
    gui_port_ = free_port();
    listen_port_ = free_port();
  }
  Syncthing(const Syncthing&) = delete;
  ~Syncthing() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  const std::string& id() const { return id_; }
  int listen_port() const { return listen_port_; }

  // Writes the configuration: one folder at `data` shared with `peer`, the
  // GUI (REST API) on loopback with an API key, and nothing that reaches
  // beyond loopback. Scans happen when asked (rescan()), not on a timer.
  void configure(const fs::path& data, const Syncthing& peer) {
    auto device = [](const std::string& id, const std::string& name, int port) {
      return "  <device id=\"" + id + "\" name=\"" + name +
             "\" compression=\"metadata\" introducer=\"false\" skipIntroductionRemovals=\"false\" "
             "introducedBy=\"\">\n    <address>tcp://127.0.0.1:" +
             std::to_string(port) + "</address>\n    <paused>false</paused>\n  </device>\n";
    };
    const std::string config =
        "<configuration version=\"36\">\n"
        "  <folder id=\"" +
        std::string(kFolderId) + "\" label=\"zorv\" path=\"" + data.string() +
        "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"false\" fsWatcherDelayS=\"1\" "
        "ignorePerms=\"false\" autoNormalize=\"true\">\n"
        "    <filesystemType>basic</filesystemType>\n"
        "    <device id=\"" +
        id_ +
        "\" introducedBy=\"\"></device>\n"
        "    <device id=\"" +
        peer.id() +
        "\" introducedBy=\"\"></device>\n"
        "    <maxConflicts>-1</maxConflicts>\n"
        "    <markerName>.stfolder</markerName>\n"
        "  </folder>\n" +
        device(id_, name_, listen_port_) + device(peer.id(), "peer", peer.listen_port()) +
        "  <gui enabled=\"true\" tls=\"false\" debugging=\"false\">\n"
        "    <address>127.0.0.1:" +
        std::to_string(gui_port_) +
        "</address>\n"
        "    <apikey>" +
        kApiKey +
        "</apikey>\n"
        "  </gui>\n"
        "  <options>\n"
        "    <listenAddress>tcp://127.0.0.1:" +
        std::to_string(listen_port_) +
        "</listenAddress>\n"
        "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
        "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
        "    <relaysEnabled>false</relaysEnabled>\n"
        "    <natEnabled>false</natEnabled>\n"
        "    <urAccepted>-1</urAccepted>\n"
        "    <urSeen>3</urSeen>\n"
        "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
        "    <startBrowser>false</startBrowser>\n"
        "    <crashReportingEnabled>false</crashReportingEnabled>\n"
        "    <reconnectionIntervalS>1</reconnectionIntervalS>\n"
        "    <announceLANAddresses>false</announceLANAddresses>\n"
        "  </options>\n"
        "</configuration>\n";
    write_text(home_ / "config.xml", config);
  }

  void start() {
    const std::string log = (home_ / "syncthing.log").string();
    const std::string home_env = "HOME=" + (home_ / "home").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::setpgid(0, 0);
      const std::string home_arg = "--home=" + home_.string();
      const char* argv[] = {kSyncthing,     "serve",        home_arg.c_str(),      "--no-browser",
                            "--no-restart", "--no-upgrade", "--no-default-folder", nullptr};
      ::setenv("HOME", (home_ / "home").c_str(), 1);
      ::setenv("STNODEFAULTFOLDER", "1", 1);
      ::setenv("STNOUPGRADE", "1", 1);
      ::setenv("STNORESTART", "1", 1);
      ::execv(kSyncthing, const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }

  // The REST API: status 0 when the exchange failed.
  std::pair<long, std::string> rest(const std::string& method, const std::string& target, long timeout_s = 60) const {
    std::string body;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(gui_port_) + target;
    curl_slist* headers = curl_slist_append(nullptr, (std::string("X-API-Key: ") + kApiKey).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return {status, body};
  }

  json get(const std::string& target) const {
    auto [status, body] = rest("GET", target);
    json parsed = status == 200 ? json::parse(body, nullptr, false) : json();
    return parsed.is_object() ? parsed : json::object();
  }

  // Scans the folder now; returns once the scan is done.
  void rescan() const { rest("POST", std::string("/rest/db/scan?folder=") + kFolderId, 120); }
  void pause(const Syncthing& peer) const { rest("POST", "/rest/system/pause?device=" + peer.id()); }
  void resume(const Syncthing& peer) const { rest("POST", "/rest/system/resume?device=" + peer.id()); }

  bool answers() const { return get("/rest/system/ping").value("ping", "") == "pong"; }
  bool connected_to(const Syncthing& peer) const {
    const json connections = get("/rest/system/connections");
    return connections.is_object() && connections["connections"].contains(peer.id()) &&
           connections["connections"][peer.id()].value("connected", false);
  }
  // The folder is idle with nothing to pull, and the peer has everything
  // this device has, as far as this device knows.
  bool idle_and_complete(const Syncthing& peer) const {
    const json status = get(std::string("/rest/db/status?folder=") + kFolderId);
    const json completion = get(std::string("/rest/db/completion?folder=") + kFolderId + "&device=" + peer.id());
    if (!status.is_object() || !completion.is_object()) return false;
    return status.value("state", "") == "idle" && status.value("needTotalItems", -1) == 0 &&
           status.value("pullErrors", 0) == 0 && completion.value("completion", 0.0) >= 100.0 &&
           completion.value("needItems", -1) == 0 && completion.value("needDeletes", -1) == 0;
  }

 private:
  static constexpr const char* kApiKey = "zorv-test-api-key";
  fs::path home_;
  std::string name_;
  std::string id_;
  int gui_port_ = 0;
  int listen_port_ = 0;
  pid_t pid_ = -1;
};

// Polls `done` every 200 ms until it holds or `limit` passed.
template <class Done>
bool wait_for(Done&& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// Every file below a data directory with its bytes, the engine's own files
// left out.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& data) {
  Snapshot files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(data, error), end; it != end; it.increment(error)) {
    if (error) break;
    const std::string relative = fs::relative(it->path(), data).string();
    // Syncthing keeps the temporary file of a pull it broke off (the file
    // changed meanwhile) to reuse its blocks; it never carries it.
    const std::string name = it->path().filename().string();
    if (relative.starts_with(".stfolder") || relative == ".stignore" ||
        (name.starts_with(".syncthing.") && name.ends_with(".tmp"))) {
      continue;
    }
    if (it->is_regular_file()) files[relative] = read_text(it->path());
    if (it->is_directory()) files[relative + "/"] = "";
  }
  return files;
}

bool leftover(const std::string& relative) {
  return relative.find(".sync-conflict-") != std::string::npos || relative.find(" (conflict") != std::string::npos ||
         relative.find("/.tmp.") != std::string::npos;
}

// One device: its data directory, its engine and its server.
struct Device {
  fs::path data;
  std::unique_ptr<Syncthing> engine;
  std::unique_ptr<ServerProcess> server;
  std::optional<int> id;                          // ZORV_CONTRIBUTOR_ID, when set
  std::vector<std::string> created;               // sids of the records it created
  std::map<std::string, std::uint64_t> counters;  // highest value seen of each .meta/<id>
  std::vector<std::string> counter_drops;         // counters seen to decrease

  json call(std::string_view method, const json& params = json::object()) const {
    return zorv_test::rpc_call(server->socket_path(), "voiceservice." + std::string(method), params);
  }
  // The counters now; a decrease against an earlier look is noted.
  void look_at_counters() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data / ".meta", error)) {
      const std::string name = entry.path().filename().string();
      if (name == "config" || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = read_text(entry.path());
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::uint64_t value = std::stoull(text);
      auto [seen, fresh] = counters.emplace(name, value);
      if (!fresh && value < seen->second)
        counter_drops.push_back(name + ": " + std::to_string(seen->second) + " -> " + text);
      if (value > seen->second) seen->second = value;
    }
  }
};

// An acknowledged save_content, in the order of acknowledgement.
struct Write {
  std::size_t at;
  std::string note;  // the sid, and which device created it as the writer knew it
  std::string content;
};

class TwoDevices : public ::testing::Test {
 protected:
  // Prepares both data directories (the migration for ids 1 and 2 with
  // migrate, nothing and both at id 0 without), starts the engines and
  // waits until they share the folder, then starts the servers.
  void start(bool migrate) {
    for (int i = 0; i < 2; ++i) {
      devices_[i].data = root_.path() / (i == 0 ? "a" : "b") / "data";
    }
    const fs::path& first = devices_[0].data;
    fs::create_directories(first);
    if (migrate) {
      auto migrated = ServerProcess::run_to_exit(
          {.env = {{"ZORV_VOICE_DATA", first.string()}}, .args = {"--migrate-devices", "4", "1,2"}});
      ASSERT_TRUE(WIFEXITED(migrated.wait_status) && WEXITSTATUS(migrated.wait_status) == 0) << migrated.stderr_text;
      devices_[0].id = 1;
      devices_[1].id = 2;
    }
    fs::create_directories(first / ".stfolder");
    fs::create_directories(devices_[1].data.parent_path());
    fs::copy(first, devices_[1].data, fs::copy_options::recursive);
    for (Device& device : devices_) write_text(device.data / ".stignore", ".tmp.*\n");
    config_ = read_text(first / ".meta" / "config");

    devices_[0].engine = std::make_unique<Syncthing>(root_.path() / "a" / "syncthing", "a");
    devices_[1].engine = std::make_unique<Syncthing>(root_.path() / "b" / "syncthing", "b");
    ASSERT_FALSE(devices_[0].engine->id().empty());
    ASSERT_NE(devices_[0].engine->id(), devices_[1].engine->id());
    devices_[0].engine->configure(devices_[0].data, *devices_[1].engine);
    devices_[1].engine->configure(devices_[1].data, *devices_[0].engine);
    for (Device& device : devices_) device.engine->start();
    for (Device& device : devices_)
      ASSERT_TRUE(wait_for([&] { return device.engine->answers(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_for([&] { return a().engine->connected_to(*b().engine); }, std::chrono::seconds(60)));

    for (Device& device : devices_) {
      std::map<std::string, std::string> env{{"ZORV_VOICE_DATA", device.data.string()}, {"ZORV_SEARCH", "off"}};
      if (device.id) env["ZORV_CONTRIBUTOR_ID"] = std::to_string(*device.id);
      auto started = ServerProcess::start({.env = env});
      ASSERT_TRUE(started.has_value()) << started.error();
      device.server = std::make_unique<ServerProcess>(std::move(*started));
    }
    ASSERT_TRUE(converge(std::chrono::seconds(120)));
  }

  Device& a() { return devices_[0]; }
  Device& b() { return devices_[1]; }

  void pause() { a().engine->pause(*b().engine); }
  void resume() {
    a().engine->resume(*b().engine);
    wait_for([&] { return a().engine->connected_to(*b().engine); }, std::chrono::seconds(60));
  }

  // Scans both, waits until both folders are idle and complete, and repeats
  // until both data directories are equal and stayed so for longer than the
  // device's grace period for records below a folder gone elsewhere.
  bool converge(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    Snapshot last;
    auto stable_since = Clock::now();
    while (Clock::now() < deadline) {
      for (Device& device : devices_) device.engine->rescan();
      wait_for([&] { return a().engine->idle_and_complete(*b().engine) && b().engine->idle_and_complete(*a().engine); },
               std::chrono::seconds(60));
      for (Device& device : devices_) device.look_at_counters();
      Snapshot first = snapshot(a().data);
      const bool same = first == snapshot(b().data);
      if (!same || first != last) {
        last = std::move(first);
        stable_since = Clock::now();
      } else if (Clock::now() - stable_since > std::chrono::seconds(8)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    ADD_FAILURE() << "no convergence: " << difference();
    return false;
  }

  // What differs between the data directories, and what the engines say.
  std::string difference() {
    const Snapshot first = snapshot(a().data);
    const Snapshot second = snapshot(b().data);
    std::string text;
    for (const auto& [path, bytes] : first) {
      if (!second.contains(path))
        text += "only on a: " + path + "\n";
      else if (second.at(path) != bytes)
        text += "differs: " + path + "\n";
    }
    for (const auto& [path, bytes] : second) {
      if (!first.contains(path)) text += "only on b: " + path + "\n";
    }
    for (Device& device : devices_) {
      text += device.engine->get(std::string("/rest/db/status?folder=") + kFolderId).dump() + "\n";
    }
    return text;
  }

  // A created record's sid, remembered as the device's.
  std::string created(Device& device, const json& answer) {
    if (!answer.contains("result")) return "";
    const std::string sid = zorv_test::sid_text(answer["result"]["sid"]);
    device.created.push_back(sid);
    return sid;
  }

  void save(Device& device, const std::string& sid, const std::string& content) {
    if (device.call("save_content", {{"topic_sid", sid}, {"content", content}}).contains("result")) {
      // Sids of different devices' notes only meet when allocation failed
      // to keep them apart: then they are different notes.
      const bool own = std::find(device.created.begin(), device.created.end(), sid) != device.created.end();
      const Device& creator = own ? device : (&device == &a() ? b() : a());
      writes_.push_back({++clock_, sid + " of " + creator.data.parent_path().filename().string(), content});
    }
  }

  // The checks after convergence; each failed check adds a line.
  std::vector<std::string> violations() {
    std::vector<std::string> found;
    // Sids of creates: disjoint and in each device's class.
    std::set<std::string> of_a(a().created.begin(), a().created.end());
    for (const std::string& sid : b().created) {
      if (of_a.contains(sid)) found.push_back("sid " + sid + " created on both devices");
    }
    for (const Device& device : devices_) {
      const int id = device.id.value_or(0);
      for (const std::string& sid : device.created) {
        const auto value = std::stoull(sid, nullptr, 36);
        if (device.id && static_cast<int>(value % kContributors) != (id + 1) % kContributors) {
          found.push_back("sid " + sid + " outside the class of device " + std::to_string(id));
        }
      }
    }
    // Identical folder and topic files; nothing left over anywhere.
    const Snapshot first = snapshot(a().data);
    const Snapshot second = snapshot(b().data);
    for (const auto& [path, bytes] : first) {
      if ((path.starts_with("folder/") || path.starts_with("topic/")) &&
          (!second.contains(path) || second.at(path) != bytes)) {
        found.push_back(path + " differs between the devices");
      }
      if (leftover(path)) found.push_back(path + " left over");
    }
    for (const auto& [path, bytes] : second) {
      if ((path.starts_with("folder/") || path.starts_with("topic/")) && !first.contains(path)) {
        found.push_back(path + " only on the second device");
      }
      if (leftover(path)) found.push_back(path + " left over on the second device");
    }
    // Every last acknowledged write is there, unless a later delete won.
    const json topics = a().call("list_all_topics").value("result", json::array());
    std::set<std::string> contents;
    std::set<std::string> folders;
    for (const json& folder : a().call("list_all_folders").value("result", json::array())) {
      const std::string parent = folder["parent_path"];
      folders.insert(parent.empty() ? folder["name"].get<std::string>()
                                    : parent + "/" + folder["name"].get<std::string>());
    }
    for (const json& topic : topics) {
      contents.insert(topic["content"].get<std::string>());
      const std::string parent = topic["parent_path"];
      if (!parent.empty() && !folders.contains(parent)) {
        found.push_back("topic " + zorv_test::sid_text(topic["sid"]) + " filed under missing folder " + parent);
      }
    }
    std::map<std::string, Write> last;
    for (const Write& write : writes_) last[write.note] = write;
    for (const auto& [note, write] : last) {
      const std::string sid = note.substr(0, note.find(' '));
      const bool deleted_later = std::any_of(deletes_.begin(), deletes_.end(), [&](const auto& deletion) {
        return deletion.first > write.at && (deletion.second.empty() || deletion.second == sid);
      });
      if (!deleted_later && !contents.contains(write.content)) {
        found.push_back("the last write of " + note + " (" + write.content + ") is lost");
      }
    }
    // Counters only grew and stay each device's own; the configuration is
    // what the migration wrote.
    for (Device& device : devices_) {
      device.look_at_counters();
      for (const std::string& drop : device.counter_drops) found.push_back("counter went back: " + drop);
      if (device.id) {
        for (const auto& [name, value] : device.counters) {
          if (name != "1" && name != "2") found.push_back("counter " + name + " appeared");
        }
      }
      if (read_text(device.data / ".meta" / "config") != config_) found.push_back("the configuration changed");
    }
    return found;
  }

  zorv_test::TempDir root_;
  Device devices_[2];
  std::string config_;
  std::size_t clock_ = 0;
  std::vector<Write> writes_;
  // Acknowledged deletions: when, and the topic's sid ("" for a folder,
  // which may have held any topic).
  std::vector<std::pair<std::size_t, std::string>> deletes_;
};

TEST_F(TwoDevices, ShareOneStoreThroughSyncthingWithoutLosingAnything) {
  start(true);
  ASSERT_FALSE(HasFatalFailure());

  // Both devices create notes before they next meet.
  pause();
  std::string first_a, first_b;
  for (int i = 0; i < 3; ++i) {
    first_a = created(a(), a().call("create_topic", {{"name", "from a " + std::to_string(i)}, {"parent_path", ""}}));
    first_b = created(b(), b().call("create_topic", {{"name", "from b " + std::to_string(i)}, {"parent_path", ""}}));
    save(a(), first_a, "a wrote " + std::to_string(i));
    save(b(), first_b, "b wrote " + std::to_string(i));
  }
  resume();
  ASSERT_TRUE(converge(std::chrono::seconds(120)));

  // A folder renamed on one device while the other edits a note inside it.
  created(a(), a().call("create_folder", {{"name", "Shared"}, {"parent_path", ""}}));
  const std::string inside = created(a(), a().call("create_topic", {{"name", "inside"}, {"parent_path", "Shared"}}));
  const std::string doomed = created(a(), a().call("create_topic", {{"name", "doomed"}, {"parent_path", ""}}));
  write_text(a().data / "audio" / doomed / "take.ogg", "OggS recording");
  write_text(a().data / "transforms" / doomed / "summary.md", "# summary");
  ASSERT_TRUE(converge(std::chrono::seconds(120)));
  std::string shared_sid;
  const json listed = a().call("list_all_folders");
  for (const json& folder : listed["result"]) {
    if (folder["name"] == "Shared") shared_sid = zorv_test::sid_text(folder["sid"]);
  }
  ASSERT_FALSE(shared_sid.empty());
  pause();
  ASSERT_TRUE(a().call("rename_folder", {{"folder_sid", shared_sid}, {"new_name", "Renamed"}}).contains("result"));
  save(b(), inside, "edited inside the folder");
  // A topic deleted on one device while the other edits it.
  ASSERT_TRUE(a().call("delete_topic", {{"topic_sid", doomed}}).contains("result"));
  deletes_.push_back({++clock_, doomed});
  save(b(), doomed, "edited after the delete");
  resume();
  ASSERT_TRUE(converge(std::chrono::seconds(120)));
  // The edit won: the note is back with its files on both devices.
  for (Device& device : devices_) {
    EXPECT_EQ(read_text(device.data / "audio" / doomed / "take.ogg"), "OggS recording");
    EXPECT_EQ(read_text(device.data / "transforms" / doomed / "summary.md"), "# summary");
  }
  deletes_.pop_back();  // the delete lost to the edit, as it should

  // Seeded random operations on both devices, with the engine's connection
  // paused now and then so that part of them meet only later.
  std::mt19937 random(20261216);
  const auto until = Clock::now() + std::chrono::seconds(60);
  bool paused = false;
  for (int op = 0; op < 200 && Clock::now() < until; ++op) {
    Device& device = devices_[random() % 2];
    if (op % 40 == 10) {
      pause();
      paused = true;
    } else if (paused && op % 40 == 25) {
      resume();
      paused = false;
    } else if (!paused && op % 15 == 0) {
      device.engine->rescan();
    }
    // Notes the adopting device made of conflict copies are left alone:
    // a write there could replace a write the checks look for.
    std::vector<json> folders, topics;
    auto own = [](const json& record) {
      return record["name"].get<std::string>().find("(conflict)") == std::string::npos;
    };
    for (const json& folder : device.call("list_all_folders").value("result", json::array())) {
      if (own(folder)) folders.push_back(folder);
    }
    for (const json& topic : device.call("list_all_topics").value("result", json::array())) {
      if (own(topic)) topics.push_back(topic);
    }
    auto path_of = [](const json& folder) {
      const std::string parent = folder["parent_path"];
      return parent.empty() ? folder["name"].get<std::string>() : parent + "/" + folder["name"].get<std::string>();
    };
    const std::string place = folders.empty() || random() % 3 == 0 ? "" : path_of(folders[random() % folders.size()]);
    const std::string word = "w" + std::to_string(op);
    const unsigned pick = random() % 100;
    if (pick < 15 || topics.empty()) {
      created(device, device.call("create_topic", {{"name", word}, {"parent_path", place}}));
    } else if (pick < 27) {
      created(device, device.call("create_folder", {{"name", word}, {"parent_path", place}}));
    } else if (pick < 60) {
      save(device, zorv_test::sid_text(topics[random() % topics.size()]["sid"]), "content " + word);
    } else if (pick < 70 && !folders.empty()) {
      const json& folder = folders[random() % folders.size()];
      device.call("rename_folder", {{"folder_sid", zorv_test::sid_text(folder["sid"])}, {"new_name", word}});
    } else if (pick < 78) {
      device.call("move_topic",
                  {{"topic_sid", zorv_test::sid_text(topics[random() % topics.size()]["sid"])}, {"dest_path", place}});
    } else if (pick < 88) {
      const std::string sid = zorv_test::sid_text(topics[random() % topics.size()]["sid"]);
      if (device.call("delete_topic", {{"topic_sid", sid}}).contains("result")) deletes_.push_back({++clock_, sid});
    } else if (pick < 92 && !folders.empty()) {
      const json& folder = folders[random() % folders.size()];
      if (device.call("delete_folder", {{"folder_sid", zorv_test::sid_text(folder["sid"])}}).contains("result")) {
        deletes_.push_back({++clock_, ""});
      }
    } else {
      device.call("rename_topic",
                  {{"topic_sid", zorv_test::sid_text(topics[random() % topics.size()]["sid"])}, {"new_name", word}});
    }
  }
  if (paused) resume();
  ASSERT_TRUE(converge(std::chrono::seconds(180)));
  const std::vector<std::string> found = violations();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  for (Device& device : devices_) EXPECT_EQ(device.server->stderr_text(), "");
  // The lowest id adopts conflict copies, and none is waiting.
  const json first = a().call("device_status").value("result", json());
  const json second = b().call("device_status").value("result", json());
  EXPECT_EQ(first, json::parse(R"({"adopts_conflict_copies":true,"conflict_copies":[],"contributor_id":1,)"
                               R"("num_contributors":4,"shared":true})"));
  EXPECT_EQ(second.value("contributor_id", 0), 2);
  EXPECT_FALSE(second.value("adopts_conflict_copies", true));
}

TEST_F(TwoDevices, ControlWithoutContributorIdsLosesNotesAndReusesSids) {
  start(false);
  ASSERT_FALSE(HasFatalFailure());
  pause();
  for (int i = 0; i < 3; ++i) {
    const std::string on_a =
        created(a(), a().call("create_topic", {{"name", "from a " + std::to_string(i)}, {"parent_path", ""}}));
    const std::string on_b =
        created(b(), b().call("create_topic", {{"name", "from b " + std::to_string(i)}, {"parent_path", ""}}));
    save(a(), on_a, "a wrote " + std::to_string(i));
    save(b(), on_b, "b wrote " + std::to_string(i));
  }
  resume();
  ASSERT_TRUE(converge(std::chrono::seconds(120)));
  const std::vector<std::string> found = violations();
  auto any = [&](std::string_view text) {
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(any("created on both devices")) << ::testing::PrintToString(found);
  EXPECT_TRUE(any("is lost")) << ::testing::PrintToString(found);
}

}  // namespace
