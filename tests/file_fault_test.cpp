// The service on a failing disk. The test build of the server fails the
// n-th call that changes a file of the data directory (a write, a sync, a
// rename, a removal, a new directory) with EIO or ENOSPC, for n = 1, 2, …
// until a method runs through without meeting the failure; after each
// attempt the method must have answered with an error (never a result)
// when a call failed, every file must be whole (its old text or a new one
// the service wrote, no temporary left), every file the method does not
// work on must be as it was, and the service must go on answering and list
// what the disk holds. The same server traces those calls: every
// successful method made its steps durable in order (a file synced before
// it is renamed into place, the directory synced after a rename, a removal
// or a new directory) before its answer arrived.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorv_test::FakeProvider;
using zorv_test::ServerProcess;

constexpr std::string_view kReply = "# Formal\n\nThe text, rewritten.\n";
constexpr std::string_view kRestored = "# Restored\n";

// Every regular file below the data directory, by its path below it.
using Files = std::map<std::string, std::string>;

Files snapshot(const fs::path& data) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) {
      files[fs::relative(it->path(), data).string()] = core::testing::read_file(it->path());
    }
  }
  return files;
}

bool under(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (path == prefix || path.starts_with(prefix + "/")) return true;
  }
  return false;
}

// What a method is called with, on records made for this attempt alone, and
// which paths below the data directory it may change or remove.
struct Attempt {
  json params;
  std::vector<std::string> changes;
  std::vector<std::string> removes;
};

std::vector<std::string> topic_paths(const std::string& sid) {
  return {"topic/" + sid + ".qtoml", "audio/" + sid, "transforms/" + sid, "transcripts/" + sid};
}

// One step of the trace: its kind and its paths.
struct Step {
  std::string kind;
  std::string path;
  std::string new_path;
  bool failed = false;
};

std::vector<Step> parse_trace(const std::string& text) {
  std::vector<Step> steps;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Step step;
    words >> step.kind >> step.path;
    if (step.kind == "answer") continue;
    std::string word;
    while (words >> word) {
      if (word == "failed") {
        step.failed = true;
      } else {
        step.new_path = word;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Every change of the trace (all of it done before the answer) made
// durable: a file written in place is synced after its last write, a
// renamed file was synced (or its file system) before the rename, and the
// directory of every rename, removal and new directory is synced after it
// (or is itself removed afterwards). Gives the first step found wanting.
std::string first_undurable(const std::vector<Step>& steps) {
  auto synced_after = [&](std::size_t i, const std::string& path) {
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      if (steps[j].kind == "sync" && steps[j].path == path) return true;
      if (steps[j].kind == "unlink" && steps[j].path == path) return true;  // the directory itself went
    }
    return false;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string line = step.kind + " " + step.path + " " + step.new_path;
    if (step.kind == "write" && !fs::path(step.path).filename().string().starts_with(".tmp.")) {
      if (!synced_after(i, step.path)) return line + " (never synced)";
    } else if (step.kind == "rename") {
      bool synced_before = false;
      for (std::size_t j = 0; j < i; ++j) {
        synced_before |= (steps[j].kind == "sync" && steps[j].path == step.path) || steps[j].kind == "syncfs";
      }
      if (!synced_before) return line + " (renamed before it was synced)";
      if (!synced_after(i, parent_of(step.new_path))) return line + " (directory not synced after it)";
    } else if (step.kind == "unlink" || step.kind == "mkdir") {
      if (!synced_after(i, parent_of(step.path))) return line + " (directory not synced after it)";
    }
  }
  return {};
}

class FileFaults : public ::testing::Test {
 public:
  static int failure_count() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  // One server for the suite: every test works on records of its own.
  static void SetUpTestSuite() {
    fake_ = new FakeProvider;
    scratch_ = new zorv_test::TempDir;
    zorv_test::ServerOptions options = zorv_test::only_provider(*fake_);
    options.test_hooks = true;
    options.env["ZORV_TEST_FILE_FAULT"] = fault_file().string();
    options.env["ZORV_TEST_FILE_TRACE"] = trace_file().string();
    arm(0, "EIO");
    fake_->set_default(FakeProvider::completion(kReply));
    auto started = ServerProcess::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = new ServerProcess(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete scratch_;
    delete fake_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static fs::path fault_file() { return scratch_->path() / "fault"; }
  static fs::path trace_file() { return scratch_->path() / "trace"; }
  static fs::path data() { return server_->data_dir(); }
  // A name no other record has.
  static std::string unique(std::string_view stem) { return std::string(stem) + std::to_string(++named_); }

  // Fails the n-th change from now (none for 0); replaced by a rename, with
  // a text of its own, so the server never sees a half one nor takes it
  // for the last.
  static void arm(int n, const std::string& error) {
    static int armed = 0;
    const fs::path temp = scratch_->path() / "fault.new";
    core::testing::write_file(temp, std::to_string(n) + " " + error + " " + std::to_string(++armed) + "\n");
    fs::rename(temp, fault_file());
  }

  static std::string trace() { return fs::exists(trace_file()) ? core::testing::read_file(trace_file()) : ""; }
  // Appended once an answer is in: whatever the server traces after it
  // follows this line.
  static void mark_answer() {
    std::FILE* file = std::fopen(trace_file().c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs("answer\n", file);
    std::fclose(file);
  }

  json call(const std::string& method, const json& params) {
    return zorv_test::rpc_call(server_->socket_path(), method, params);
  }
  json result(const std::string& method, const json& params) {
    const json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", json());
  }
  std::string new_topic(const std::string& name, const std::string& parent = "") {
    return zorv_test::sid_text(result("voiceservice.create_topic", {{"name", name}, {"parent_path", parent}})["sid"]);
  }
  std::string new_folder(const std::string& name, const std::string& parent = "") {
    return zorv_test::sid_text(result("voiceservice.create_folder", {{"name", name}, {"parent_path", parent}})["sid"]);
  }
  // A topic with content, a recording on disk and registered, and a transform.
  std::string full_topic(const std::string& name, const std::string& parent = "") {
    const std::string sid = new_topic(name, parent);
    result("voiceservice.save_content", {{"topic_sid", sid}, {"content", "spoken words"}});
    const fs::path audio = result("voiceservice.get_audio_path", {{"topic_sid", sid}}).get<std::string>();
    core::testing::write_file(audio / "take.wav", "RIFF");
    result("voiceservice.register_audio",
           {{"topic_sid", sid}, {"filename", "take.wav"}, {"format", "wav"}, {"size", 4}});
    result("voiceservice.restore_transform", {{"topic_sid", sid}, {"style", "poem"}, {"markdown", "# Poem\n"}});
    return sid;
  }
  // A folder holding a topic and a subfolder with a topic of its own; the
  // paths of all of them.
  std::pair<std::string, std::vector<std::string>> subtree(const std::string& name) {
    const std::string top = new_folder(name);
    const std::string inner = new_folder("inner", name);
    const std::string first = new_topic("first", name);
    const std::string second = new_topic("second", name + "/inner");
    std::vector<std::string> paths{"folder/" + top + ".qtoml", "folder/" + inner + ".qtoml"};
    for (const std::string& sid : {first, second}) {
      for (std::string& path : topic_paths(sid)) paths.push_back(std::move(path));
    }
    return {top, paths};
  }

  // Every file after an attempt whole, and nothing outside what the method
  // works on changed; the service lists what the disk holds.
  void expect_whole(const Files& before, const Files& after, const Attempt& attempt) {
    for (const auto& [path, text] : after) {
      EXPECT_EQ(path.find(".tmp."), std::string::npos) << "temporary left: " << path;
      const auto old = before.find(path);
      if (old != before.end() && old->second == text) continue;
      if (old != before.end() && !path.starts_with(".meta/")) {
        EXPECT_TRUE(under(path, attempt.changes)) << "changed: " << path;
      }
      static const std::regex object(R"((topic|folder)/([0-9a-z]+)\.qtoml)");
      std::smatch match;
      if (std::regex_match(path, match, object)) {
        // The service reads it back as the same text it writes: whole.
        const json got = call(match[1].str() + ".get", {{"sid", match[2].str()}});
        EXPECT_EQ(got.value("result", json()), json(text)) << path << " is not whole:\n" << text << got.dump();
      } else if (path.starts_with(".meta/")) {
        EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9]+)")) || path == ".meta/config") << path << ": " << text;
      } else if (path.starts_with("transforms/")) {
        EXPECT_TRUE(text == kReply || text == kRestored) << path << ": " << text;
      } else {
        ADD_FAILURE() << "unexpected file or change: " << path;
      }
    }
    for (const auto& [path, text] : before) {
      if (!after.contains(path)) EXPECT_TRUE(under(path, attempt.removes)) << "lost: " << path;
    }
    std::size_t topics = 0;
    std::size_t folders = 0;
    for (const auto& [path, text] : after) {
      topics += path.starts_with("topic/");
      folders += path.starts_with("folder/");
    }
    EXPECT_EQ(result("voiceservice.list_all_topics", json::object()).size(), topics);
    EXPECT_EQ(result("voiceservice.list_all_folders", json::object()).size(), folders);
  }

  static inline FakeProvider* fake_ = nullptr;
  static inline zorv_test::TempDir* scratch_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int named_ = 0;
};

// A changing method and how to make the records of one attempt at it.
struct Case {
  const char* method;
  std::function<Attempt(FileFaults&)> prepare;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.method; }

class FileFaultsTable : public FileFaults, public ::testing::WithParamInterface<Case> {};

// A topic of its own (`full`: with content, a recording and a transform)
// as the method's topic_sid.
Attempt on_topic(FileFaults& t, json params, bool full = false) {
  const std::string sid = full ? t.full_topic(t.unique("t")) : t.new_topic(t.unique("t"));
  params["topic_sid"] = sid;
  return Attempt{std::move(params), topic_paths(sid), {}};
}

const Case kCases[] = {
    {"voiceservice.create_topic",
     [](FileFaults& t) {
       return Attempt{{{"name", t.unique("new")}, {"parent_path", ""}}, {}, {}};
     }},
    {"voiceservice.create_folder",
     [](FileFaults& t) {
       return Attempt{{{"name", t.unique("new")}, {"parent_path", ""}}, {}, {}};
     }},
    {"voiceservice.rename_topic",
     [](FileFaults& t) {
       return on_topic(t, {{"new_name", "renamed"}});
     }},
    {"voiceservice.move_topic",
     [](FileFaults& t) {
       return on_topic(t, {{"dest_path", "Elsewhere"}});
     }},
    {"voiceservice.save_content",
     [](FileFaults& t) {
       return on_topic(t, {{"content", "new words"}});
     }},
    {"voiceservice.transform_content",
     [](FileFaults& t) {
       return on_topic(t, {{"style", "formal"}}, true);
     }},
    {"voiceservice.restore_transform",
     [](FileFaults& t) {
       return on_topic(t, {{"style", "poem"}, {"markdown", kRestored}}, true);
     }},
    {"voiceservice.register_audio",
     [](FileFaults& t) {
       return on_topic(t, {{"filename", "more.ogg"}, {"format", "ogg"}, {"size", 9}});
     }},
    {"voiceservice.get_audio_path",
     [](FileFaults& t) {
       Attempt attempt = on_topic(t, {});
       fs::remove_all(t.data() / "audio" / attempt.params["topic_sid"].get<std::string>());
       return attempt;
     }},
    {"voiceservice.delete_audio",
     [](FileFaults& t) {
       Attempt attempt = on_topic(t, {{"filename", "take.wav"}}, true);
       attempt.removes = attempt.changes;
       return attempt;
     }},
    {"voiceservice.reset_topic",
     [](FileFaults& t) {
       Attempt attempt = on_topic(t, {}, true);
       attempt.removes = {attempt.changes.begin() + 1, attempt.changes.end()};
       return attempt;
     }},
    {"voiceservice.delete_topic",
     [](FileFaults& t) {
       Attempt attempt = on_topic(t, {}, true);
       attempt.removes = attempt.changes;
       return attempt;
     }},
    {"voiceservice.rename_folder",
     [](FileFaults& t) {
       auto [sid, paths] = t.subtree(t.unique("f"));
       return Attempt{{{"folder_sid", sid}, {"new_name", t.unique("r")}}, paths, {}};
     }},
    {"voiceservice.move_folder",
     [](FileFaults& t) {
       auto [sid, paths] = t.subtree(t.unique("f"));
       return Attempt{{{"folder_sid", sid}, {"dest_path", "Elsewhere"}}, paths, {}};
     }},
    {"voiceservice.delete_folder",
     [](FileFaults& t) {
       auto [sid, paths] = t.subtree(t.unique("f"));
       return Attempt{{{"folder_sid", sid}}, paths, paths};
     }},
    {"topic.set",
     [](FileFaults& t) {
       const std::string sid = t.new_topic(t.unique("t"));
       std::string text = t.result("topic.get", {{"sid", sid}}).get<std::string>();
       text.replace(text.find("content = \"\""), 12, "content = \"set whole\"");
       return Attempt{{{"obj", text}}, topic_paths(sid), {}};
     }},
    {"folder.set",
     [](FileFaults& t) {
       return Attempt{{{"obj", "Q:\nname = \"" + t.unique("set") + "\"\nparent_path = \"\"\n"}}, {}, {}};
     }},
    {"topic.delete",
     [](FileFaults& t) {
       const std::string sid = t.new_topic(t.unique("t"));
       return Attempt{{{"sid", sid}}, topic_paths(sid), {"topic/" + sid + ".qtoml"}};
     }},
    {"folder.delete",
     [](FileFaults& t) {
       const std::string sid = t.new_folder(t.unique("f"));
       return Attempt{{{"sid", sid}}, {"folder/" + sid + ".qtoml"}, {"folder/" + sid + ".qtoml"}};
     }},
};

// For n = 1, 2, …: fresh records, the n-th change failed (EIO and ENOSPC in
// turn), the method called, everything checked; until a call meets no
// failure.
TEST_P(FileFaultsTable, AFailedChangeIsReportedAndLeavesEveryFileWhole) {
  constexpr int kMaxSteps = 40;
  bool ran_through = false;
  for (int n = 1; n <= kMaxSteps && !ran_through; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    arm(0, "EIO");
    const int failures = failure_count();
    const Attempt attempt = GetParam().prepare(*this);
    ASSERT_EQ(failure_count(), failures) << "the records of the attempt were not made";
    const Files before = snapshot(data());
    const std::size_t traced = trace().size();
    arm(n, n % 2 == 1 ? "EIO" : "ENOSPC");
    const json reply = call(GetParam().method, attempt.params);
    mark_answer();
    arm(0, "EIO");
    const std::string traced_text = trace().substr(traced);
    const std::vector<Step> steps = parse_trace(traced_text);
    EXPECT_TRUE(traced_text.ends_with("answer\n")) << "changed after its answer:\n" << traced_text;
    if (std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.failed; })) {
      EXPECT_TRUE(reply.contains("error") && !reply.contains("result")) << "answered a failed call: " << reply.dump();
    } else {
      ran_through = true;
      EXPECT_TRUE(reply.contains("result")) << reply.dump();
      EXPECT_EQ(first_undurable(steps), "") << traced_text;
    }
    expect_whole(before, snapshot(data()), attempt);
  }
  EXPECT_TRUE(ran_through) << "still failing after " << kMaxSteps << " changes";
}

INSTANTIATE_TEST_SUITE_P(EveryChangingMethod, FileFaultsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.method;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(FileFaults, ASaveIsSyncedRenamedAndItsDirectorySyncedBeforeTheAnswer) {
  const std::string sid = new_topic("traced");
  const std::size_t traced = trace().size();
  result("voiceservice.save_content", {{"topic_sid", sid}, {"content", "durable words"}});
  mark_answer();
  const std::string steps = trace().substr(traced);
  const std::regex save(
      "write (topic/\\.tmp\\.[0-9]+\\.[0-9]+)\n"
      "sync \\1\n"
      "rename \\1 topic/" +
      sid +
      "\\.qtoml\n"
      "sync topic\n"
      "answer\n");
  EXPECT_TRUE(std::regex_match(steps, save)) << steps;
}

}  // namespace
