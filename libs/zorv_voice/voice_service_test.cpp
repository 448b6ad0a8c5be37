/*
 * Runs the voice operations against real quarn stores opened on a fresh temporary data directory
 * for each test. Records are mostly created through the service, while many checks read the stores
 * and the file system directly, so they see what was saved and not just what a call returned.
 * Refusals are compared by their full message text, which is what a client receives. The
 * durability test also records directory syncs through a hook in core, which has to be installed
 * before the operation runs and cleared afterwards. The path lookups are checked by turning their
 * JSON answers into short lines in a fixed order.
 */
#include "zorv_voice/voice_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file_write.hpp"
#include "quarn/sid.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice {
namespace {

namespace fs = std::filesystem;

// A data directory in a temporary directory with both stores open on it and
// a service over them; everything is removed at the end of the test.
class VoiceServiceTest : public ::testing::Test {
 protected:
  // Works from the bottom up: directory, stores, then the service that refers to them. A failed
  // ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test runs with a null
  // service.
  void SetUp() override {
    data_ = root_.path() / "data";
    fs::create_directories(data_);
    auto folders = quarn::Store<Folder>::open(data_.string());
    auto topics = quarn::Store<Topic>::open(data_.string());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    ASSERT_TRUE(topics.has_value()) << topics.error().message();
    // The stores move to the heap because the service keeps references to them; their addresses
    // must stay fixed for as long as it lives.
    folders_ = std::make_unique<quarn::Store<Folder>>(std::move(*folders));
    topics_ = std::make_unique<quarn::Store<Topic>>(std::move(*topics));
    // With the two optional paths left out, there is no search index and no device sync, so
    // nothing else rewrites records behind a test.
    service_ = std::make_unique<VoiceService>(data_, *folders_, *topics_);
  }

  const VoiceService& voice() const { return *service_; }

  // Uses EXPECT because ASSERT only works in functions returning void. After a failure the caller
  // gets an empty Folder and the test goes on, already marked as failed. The streamed error() is
  // evaluated only when the check fails, so a success never reads it.
  Folder folder(std::string_view name, std::string_view parent) {
    auto made = voice().create_folder(name, parent);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(Folder{});
  }
  Topic topic(std::string_view name, std::string_view parent) {
    auto made = voice().create_topic(name, parent);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(Topic{});
  }
  // Accepts a Folder or a Topic; the text form is what both the service and the stores take as a
  // key.
  static std::string sid(const auto& record) { return quarn::to_text(record.sid); }

  // parent_path of the stored record, or "(gone)".
  std::string topic_parent(const Topic& t) {
    // Read from the store, so a stale copy held by the test does not matter. The marker cannot be
    // confused with the top level, whose parent_path is the empty string.
    auto stored = topics_->get(sid(t));
    return stored ? stored->parent_path : "(gone)";
  }
  std::string folder_parent(const Folder& f) {
    auto stored = folders_->get(sid(f));
    return stored ? stored->parent_path : "(gone)";
  }
  // Only computes the path; the directory need not exist, which lets tests check that it is gone.
  fs::path audio(const Topic& t) const { return audio_dir(data_, sid(t)); }
  fs::path transforms(const Topic& t) const { return transforms_dir(data_, sid(t)); }
  // Callers count on missing parent directories being made, as with the "keep" subdirectory in the
  // reset test.
  static void write_file(const fs::path& path) { core::testing::write_file(path, "data"); }
  // Turns an unexpected success into a readable mismatch; calling error() on a result that holds a
  // value would be undefined.
  static std::string error_of(const auto& result) {
    return result.has_value() ? std::string("(succeeded)") : result.error().message();
  }

  // Members are destroyed in reverse order, so the service goes first, then the stores it refers
  // to, and the directory under them last. Keep root_ first and service_ last.
  core::testing::TempDir root_;
  fs::path data_;
  std::unique_ptr<quarn::Store<Folder>> folders_;
  std::unique_ptr<quarn::Store<Topic>> topics_;
  std::unique_ptr<VoiceService> service_;
};

TEST_F(VoiceServiceTest, CreateTopicCleansTheNameAndRefusesExactDuplicates) {
  const Topic shopping = topic("Shopping list", "Home");
  EXPECT_EQ(error_of(voice().create_topic("Shopping list", "Home")), "Invalid input: Topic already exists");
  topic("Shopping list", "Home/Errands");
  // The trailing space makes this a different parent_path, so it is no duplicate of the topic in
  // "Home".
  topic("Shopping list", "Home ");
  EXPECT_EQ(topic("Notes/2024", "").name, "Notes_2024");
  EXPECT_EQ(topic("", "Home").name, "untitled");
  // A name of spaces is cleaned to "untitled", which the line above already created in "Home";
  // hence the duplicate error.
  EXPECT_EQ(error_of(voice().create_topic("   ", "Home")), "Invalid input: Topic already exists");
  folder("Shopping list", "Home");  // folders and topics are not compared

  EXPECT_EQ(shopping.parent_path, "Home");
  EXPECT_TRUE(shopping.content.empty());
  EXPECT_TRUE(fs::is_directory(audio(shopping)));
  EXPECT_TRUE(fs::is_directory(transforms(shopping)));
  // Three named "Shopping list", one "Notes_2024" and one "untitled". The two refused calls and
  // the folder add nothing.
  EXPECT_EQ(voice().list_all_topics()->size(), 5u);
}

TEST_F(VoiceServiceTest, CreateFolderComparesParentPathsExactly) {
  folder("Errands", "Home");
  EXPECT_EQ(error_of(voice().create_folder("Errands", "Home")), "Invalid input: Folder already exists");
  EXPECT_EQ(folder("Errands", "Home ").parent_path, "Home ");
  EXPECT_EQ(folder("a/b", "").name, "a_b");
  // "Errands" under "Home", "Errands" under "Home " and "a_b"; the refused duplicate left no
  // record.
  EXPECT_EQ(voice().list_all_folders()->size(), 3u);
}

TEST_F(VoiceServiceTest, RenameFolderRewritesDescendantsButNotLookalikes) {
  const Folder home = folder("Home", "");
  const Folder errands = folder("Errands", "Home");
  const Folder shop = folder("Shop", "Home/Errands");
  // Starts with the letters of "Home" without being below it. A rewrite by bare prefix would turn
  // the parent_path "Homework" into "Workwork".
  const Folder homework = folder("Homework", "");
  const Topic in_home = topic("List", "Home");
  const Topic deep = topic("Milk", "Home/Errands/Shop");
  const Topic in_homework = topic("Essay", "Homework");

  auto renamed = voice().rename_folder(sid(home), "Work");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Work");
  EXPECT_EQ(folder_parent(errands), "Work");
  EXPECT_EQ(folder_parent(shop), "Work/Errands");
  EXPECT_EQ(folder_parent(homework), "");
  EXPECT_EQ(topic_parent(in_home), "Work");
  // Only the leading "Home" is replaced: "Home/Errands/Shop" becomes "Work/Errands/Shop", although
  // the topic lies two folders further down.
  EXPECT_EQ(topic_parent(deep), "Work/Errands/Shop");
  EXPECT_EQ(topic_parent(in_homework), "Homework");
}

TEST_F(VoiceServiceTest, MoveFolderRefusesItsOwnSubtreeAndCarriesDescendants) {
  const Folder home = folder("Home", "");
  const Folder errands = folder("Errands", "Home");
  // Shares its first letters with "Home" but is a valid destination, so the refusal has to compare
  // whole path components.
  folder("Homework", "");
  const Topic milk = topic("Milk", "Home/Errands");

  // The folder itself, an existing child, and a path below that child where no folder exists: the
  // refusal depends on the path text, not on finding a record there.
  for (const char* dest : {"Home", "Home/Errands", "Home/Errands/Deeper"}) {
    EXPECT_EQ(error_of(voice().move_folder(sid(home), dest)),
              "Invalid input: Cannot move a folder into itself or one of its descendants")
        << dest;
  }
  EXPECT_EQ(folder_parent(home), "");

  ASSERT_TRUE(voice().move_folder(sid(home), "Homework").has_value());
  EXPECT_EQ(folder_parent(home), "Homework");
  EXPECT_EQ(folder_parent(errands), "Homework/Home");
  EXPECT_EQ(topic_parent(milk), "Homework/Home/Errands");

  // By now the folder's full path is "Homework/Home/Errands". At the top level it shrinks to
  // "Errands", and the topic inside must follow.
  auto top = voice().move_folder(sid(errands), "");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->parent_path, "");
  EXPECT_EQ(topic_parent(milk), "Errands");
}

TEST_F(VoiceServiceTest, DeleteFolderRemovesTheWholeTreeWithFiles) {
  const Folder home = folder("Home", "");
  const Folder errands = folder("Errands", "Home");
  const Folder shop = folder("Shop", "Home/Errands");
  const Folder other = folder("Homework", "");
  const Topic top = topic("List", "Home");
  const Topic middle = topic("Errand", "Home/Errands");
  const Topic bottom = topic("Milk", "Home/Errands/Shop");
  // "Home/" is not exactly "Home", and topics are removed by exact parent_path, so this one must
  // survive the deletion.
  const Topic stray = topic("Stray", "Home/");
  const Topic elsewhere = topic("Essay", "Homework");
  write_file(audio(bottom) / "take1.wav");
  write_file(transforms(middle) / "summary.md");

  auto deleted = voice().delete_folder(sid(home));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  // The copies from creation still hold the right sids; folder_parent looks each one up again in
  // the store.
  for (const Folder& f : {home, errands, shop}) EXPECT_EQ(folder_parent(f), "(gone)");
  for (const Topic& t : {top, middle, bottom}) {
    EXPECT_EQ(topic_parent(t), "(gone)");
    EXPECT_FALSE(fs::exists(audio(t)));
    EXPECT_FALSE(fs::exists(transforms(t)));
  }
  EXPECT_EQ(folder_parent(other), "");
  EXPECT_EQ(topic_parent(stray), "Home/");
  EXPECT_EQ(topic_parent(elsewhere), "Homework");
}

// A chain root/l1/.../l<levels>, each folder holding one topic.
struct Chain {
  // Both vectors are indexed by level: topics[i] is filed in folders[i], and folders[0] is the
  // root to delete.
  std::vector<Folder> folders;
  std::vector<Topic> topics;
};

// Pins the limit from both sides: 63 levels below the root can be deleted, 64 cannot. The failing
// half also fixes what a partial deletion leaves behind.
TEST_F(VoiceServiceTest, DeleteFolderStopsAtTheDepthBound) {
  auto build_chain = [&](std::string_view root_name, int levels) {
    Chain chain;
    std::string parent;
    // The bound is inclusive, so a chain has levels + 1 folders: 64 for "ok" and 65 for "deep".
    for (int level = 0; level <= levels; ++level) {
      const std::string name = level == 0 ? std::string(root_name) : "l" + std::to_string(level);
      // Stored directly: the operations' duplicate scans would make this quadratic.
      chain.folders.push_back(new_folder(name, parent));
      EXPECT_TRUE(folders_->set(chain.folders.back()).has_value());
      // The path grows with each level, "ok", then "ok/l1", then "ok/l1/l2", and is the parent of
      // both this level's topic and the next folder.
      parent = full_path(chain.folders.back());
      chain.topics.push_back(new_topic("t", parent));
      EXPECT_TRUE(topics_->set(chain.topics.back()).has_value());
    }
    return chain;
  };
  const Chain ok = build_chain("ok", 63);
  ASSERT_TRUE(voice().delete_folder(sid(ok.folders[0])).has_value());
  for (const Folder& f : ok.folders) EXPECT_EQ(folder_parent(f), "(gone)");

  const Chain deep = build_chain("deep", 64);
  EXPECT_EQ(error_of(voice().delete_folder(sid(deep.folders[0]))),
            "Internal error: Folder nesting exceeds MAX_FOLDER_DEPTH; possible cycle");
  // Topics are removed on the way down and folders only on the way back up. The error strikes
  // below the deepest folder, so all 65 topics are already gone while not one folder has been
  // removed.
  for (const Topic& t : deep.topics) EXPECT_EQ(topic_parent(t), "(gone)");
  for (const Folder& f : deep.folders) EXPECT_NE(folder_parent(f), "(gone)") << f.name;
}

// Unknown and malformed sids get the same answer, with the client's text echoed unchanged; the
// empty sid therefore leaves two spaces in "Topic  not found". delete_topic is left out because it
// answers true for a well-formed sid that names nothing.
TEST_F(VoiceServiceTest, UnknownOrMalformedSidsAreNotFound) {
  const Folder home = folder("Home", "");
  const Topic kept = topic("Kept", "Home");
  for (const char* bad : {"zzzz", "ABCD", "../x", ""}) {
    const std::string t = std::string("Not found: Topic ") + bad + " not found";
    const std::string f = std::string("Not found: Folder ") + bad + " not found";
    EXPECT_EQ(error_of(voice().rename_topic(bad, "x")), t);
    EXPECT_EQ(error_of(voice().move_topic(bad, "x")), t);
    EXPECT_EQ(error_of(voice().save_content(bad, "x")), t);
    EXPECT_EQ(error_of(voice().reset_topic(bad)), t);
    EXPECT_EQ(error_of(voice().get_audio_path(bad)), t);
    EXPECT_EQ(error_of(voice().register_audio(bad, "a.wav", "wav", 1)), t);
    EXPECT_EQ(error_of(voice().delete_audio(bad, "a.wav")), t);
    EXPECT_EQ(error_of(voice().rename_folder(bad, "x")), f);
    EXPECT_EQ(error_of(voice().move_folder(bad, "x")), f);
    EXPECT_EQ(error_of(voice().delete_folder(bad)), f);
  }
  // The refused calls must not have touched the records that do exist.
  EXPECT_EQ(folder_parent(home), "");
  EXPECT_EQ(topic_parent(kept), "Home");
}

TEST_F(VoiceServiceTest, TopicEditsChangeOnlyTheirField) {
  const Topic a = topic("A", "Home");
  topic("B", "Home");
  auto renamed = voice().rename_topic(sid(a), "B");  // siblings may share a name
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "B");
  // The destination is stored exactly as given, slashes included, and no folder has to exist
  // there.
  auto moved = voice().move_topic(sid(a), "/Nowhere/");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->parent_path, "/Nowhere/");
  auto saved = voice().save_content(sid(a), "  spaced  ");
  ASSERT_TRUE(saved.has_value());
  // Content keeps its outer spaces, unlike a name, which is cleaned. Reading through the store
  // shows that the earlier rename survived the later saves as well.
  EXPECT_EQ(topics_->get(sid(a))->content, "  spaced  ");
  EXPECT_EQ(topics_->get(sid(a))->name, "B");
  EXPECT_EQ(saved->sid, a.sid);
}

TEST_F(VoiceServiceTest, ResetTopicEmptiesFilesButKeepsSubdirectories) {
  Topic t = topic("Note", "Home");
  ASSERT_TRUE(voice().save_content(sid(t), "text").has_value());
  for (const char* name : {"take1.wav", "take2.ogg"}) {
    // The file and its record are set up separately, since register_audio looks at no file; the
    // reset has to clear both.
    write_file(audio(t) / name);
    ASSERT_TRUE(voice().register_audio(sid(t), name, "wav", 10).has_value());
  }
  write_file(transforms(t) / "summary.md");
  // Lies one directory deeper. The reset removes only regular files directly in the topic's
  // directories, so this one stays.
  write_file(audio(t) / "keep" / "inner.wav");

  auto reset = voice().reset_topic(sid(t));
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->name, "Note");
  EXPECT_EQ(reset->sid, t.sid);
  EXPECT_TRUE(reset->content.empty());
  EXPECT_TRUE(reset->audio_files.empty());
  EXPECT_TRUE(reset->transforms.empty());
  EXPECT_FALSE(fs::exists(audio(t) / "take1.wav"));
  EXPECT_FALSE(fs::exists(audio(t) / "take2.ogg"));
  EXPECT_FALSE(fs::exists(transforms(t) / "summary.md"));
  EXPECT_TRUE(fs::exists(audio(t) / "keep" / "inner.wav"));
}

TEST_F(VoiceServiceTest, DeleteTopicRemovesFilesAndNeverLeavesTheDataDirectory) {
  const Topic t = topic("Note", "Home");
  write_file(audio(t) / "take1.wav");
  // Where "../x" would lead if it were appended to the audio directory: "audio/../x" is "x" in the
  // data directory. The next file covers a sid cut down to its last component.
  write_file(data_ / "x" / "precious");
  write_file(data_ / "audio" / "x" / "precious");

  EXPECT_EQ(error_of(voice().delete_topic("../x")), "Not found: Topic ../x not found");
  EXPECT_TRUE(fs::exists(data_ / "x" / "precious"));
  EXPECT_TRUE(fs::exists(data_ / "audio" / "x" / "precious"));

  // The second round deletes a topic that is already gone and must still report true, so a client
  // can repeat a deletion.
  for (int round = 0; round < 2; ++round) {
    auto deleted = voice().delete_topic(sid(t));
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  // value_or(false) makes a failure show up as a mismatch instead of an access to a missing value.
  EXPECT_EQ(voice().delete_topic("zz99").value_or(false), true);
  EXPECT_EQ(topic_parent(t), "(gone)");
  EXPECT_FALSE(fs::exists(audio(t)));
  EXPECT_FALSE(fs::exists(transforms(t)));
}

// What each fsync of a directory made durable: the directory and the names
// it held at that moment. Recorded through core's sync hook.
struct SyncedDir {
  fs::path dir;
  std::vector<std::string> names;
};
// The hook receives only a descriptor, so its findings have to go somewhere both it and the test
// can reach.
std::vector<SyncedDir> synced_dirs;

// Takes its snapshot of the names during the sync itself; listing the directory after the
// operation could not tell whether a change came before or after the sync.
void record_sync(int fd) {
  struct stat info {};
  // Syncs of ordinary files reach the hook too; only directories say anything about created or
  // removed entries.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return;
  std::error_code error;
  // A descriptor carries no path, so the /proc link supplies it. The result has symbolic links
  // resolved, which is why the test compares against a canonical data directory.
  const fs::path dir = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  SyncedDir synced{dir, {}};
  for (const auto& entry : fs::directory_iterator(dir, error)) synced.names.push_back(entry.path().filename());
  synced_dirs.push_back(std::move(synced));
}

// Every effect an operation reports is durable before it returns: each
// directory whose entries it created or removed is synced after the change.
// A case names the directories (below the data directory) that must have
// been synced holding, or no longer holding, a name.
TEST_F(VoiceServiceTest, ChangesAreSyncedBeforeTheOperationReturns) {
  struct Expect {
    fs::path dir;      // below the data directory
    std::string name;  // "<sid>" stands for the topic's sid
    // True for an entry the operation creates, false for one it removes. Either way the directory
    // must have been synced in that state.
    bool present;
  };
  struct Case {
    const char* what;
    // Runs before the record of syncs is cleared, so whatever it causes to be synced does not
    // count for the operation.
    std::function<void(const std::string& sid)> prepare;
    std::function<bool(const std::string& sid)> run;
    std::vector<Expect> expected;
  };
  const Case cases[] = {
      {"create_topic",
       [&](const std::string&) {
         // With both parents gone, create_topic has to make them in the data directory and then
         // the new sid's directories inside them, which gives the four expected syncs. As the
         // first case, it takes no other case's directories away.
         fs::remove_all(data_ / "audio");
         fs::remove_all(data_ / "transforms");
       },
       [&](const std::string&) { return voice().create_topic("Another", "").has_value(); },
       {{"", "audio", true}, {"", "transforms", true}, {"audio", "<new>", true}, {"transforms", "<new>", true}}},
      {"delete_topic",
       [&](const std::string&) {},
       [&](const std::string& s) { return voice().delete_topic(s).has_value(); },
       {{"topic", "<sid>.qtoml", false}, {"audio", "<sid>", false}, {"transforms", "<sid>", false}}},
      {"reset_topic",
       [&](const std::string& s) {
         write_file(audio_dir(data_, s) / "take.wav");
         write_file(transforms_dir(data_, s) / "summary.md");
       },
       [&](const std::string& s) { return voice().reset_topic(s).has_value(); },
       {{"audio/<sid>", "take.wav", false}, {"transforms/<sid>", "summary.md", false}}},
      {"delete_audio",
       [&](const std::string& s) {
         write_file(audio_dir(data_, s) / "take.wav");
         // ASSERT leaves only this lambda, which is allowed because it returns void.
         ASSERT_TRUE(voice().register_audio(s, "take.wav", "wav", 4).has_value());
       },
       [&](const std::string& s) { return voice().delete_audio(s, "take.wav").has_value(); },
       {{"audio/<sid>", "take.wav", false}}},
      {"get_audio_path",
       [&](const std::string& s) { fs::remove_all(audio_dir(data_, s)); },
       [&](const std::string& s) { return voice().get_audio_path(s).has_value(); },
       {{"audio", "<sid>", true}}},
  };
  core::set_sync_hook(record_sync);
  for (const Case& c : cases) {
    // Naming the topic after the case keeps the names distinct; a second topic of the same name at
    // the top level would be refused.
    const std::string s = sid(topic(std::string("Note ") + c.what, ""));
    c.prepare(s);
    // Must come after the topic's creation and prepare, whose syncs could otherwise satisfy an
    // expectation that the operation itself missed.
    synced_dirs.clear();
    std::vector<std::string> before;
    for (const auto& t : topics_->list()) before.push_back(t);
    ASSERT_TRUE(c.run(s)) << c.what;
    std::string made;  // the sid a create_topic allocated
    // run returns only a bool, so the new sid is found as the one that was not listed before. In
    // the other cases nothing is new and made stays empty, but they do not use "<new>".
    for (const auto& t : topics_->list()) {
      if (std::ranges::find(before, t) == before.end()) made = t;
    }
    const fs::path data = fs::canonical(data_);
    for (const Expect& e : c.expected) {
      // Puts the real sid in place of a marker: for a sid "00ab", "<sid>.qtoml" becomes
      // "00ab.qtoml". Text without a marker comes back unchanged.
      auto fill = [&](std::string text) {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<sid>", s}, {"<new>", made}}) {
          if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
        }
        return text;
      };
      // Appending an empty path would add a trailing separator, and "data/" does not compare equal
      // to "data", so the data directory itself is handled apart.
      const fs::path dir = e.dir.empty() ? data : data / fill(e.dir.string());
      const std::string name = fill(e.name);
      // One sync in the expected state is enough; earlier syncs of the same directory may have
      // seen another state. A directory that was not synced at all fails, even when a name is
      // expected to be absent.
      const bool seen = std::ranges::any_of(synced_dirs, [&](const SyncedDir& synced) {
        return synced.dir == dir && (std::ranges::find(synced.names, name) != synced.names.end()) == e.present;
      });
      EXPECT_TRUE(seen) << c.what << ": " << dir << (e.present ? " synced holding " : " synced without ") << name;
    }
  }
  // Otherwise tests running later in this process would go on adding to synced_dirs.
  core::set_sync_hook(nullptr);
}

TEST_F(VoiceServiceTest, GetAudioPathRecreatesTheDirectory) {
  const Topic t = topic("Note", "");
  fs::remove_all(audio(t));
  auto path = voice().get_audio_path(sid(t));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, audio(t).string());
  EXPECT_TRUE(fs::is_directory(audio(t)));
  // A second call, with the directory now present, succeeds with the same path.
  EXPECT_EQ(voice().get_audio_path(sid(t)).value_or(""), *path);
}

TEST_F(VoiceServiceTest, RegisterAudioKeepsOneRecordPerBaseName) {
  const Topic t = topic("Note", "");
  // The steps build on one another. "take1.ogg" replaces "take1.wav" and moves to the end;
  // "TAKE1.WAV" replaces nothing, because case counts; "take2" without an extension replaces
  // "take2.wav".
  const struct {
    const char* filename;
    std::vector<std::string> expected;
  } steps[] = {
      {"take1.wav", {"take1.wav"}},
      {"take2.wav", {"take1.wav", "take2.wav"}},
      {"take1.ogg", {"take2.wav", "take1.ogg"}},
      {"TAKE1.WAV", {"take2.wav", "take1.ogg", "TAKE1.WAV"}},
      {"take2", {"take1.ogg", "TAKE1.WAV", "take2"}},
  };
  for (const auto& step : steps) {
    auto registered = voice().register_audio(sid(t), step.filename, "ogg", 48000);
    ASSERT_TRUE(registered.has_value());
    std::vector<std::string> names;
    for (const auto& info : registered->audio_files) names.push_back(info.filename);
    EXPECT_EQ(names, step.expected) << step.filename;
    // A new record is appended, so back() is the one this step registered.
    EXPECT_EQ(registered->audio_files.back().size, 48000u);
    EXPECT_GT(registered->audio_files.back().created_at, 0u);
  }
}

TEST_F(VoiceServiceTest, DeleteAudioTriesTheNameThenItsSibling) {
  const Topic t = topic("Note", "");
  // Adds records without creating files, so each part below can choose separately what is on disk
  // and what is registered.
  auto register_names = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) ASSERT_TRUE(voice().register_audio(sid(t), name, "wav", 1).has_value());
  };
  auto names = [](const Topic& topic) {
    std::vector<std::string> out;
    for (const auto& info : topic.audio_files) out.push_back(info.filename);
    return out;
  };

  // Both on disk: only the named file goes, every record of the base name too.
  write_file(audio(t) / "take1.wav");
  write_file(audio(t) / "take1.ogg");
  // Only the .ogg is registered although the .wav gets deleted: the record goes by base name,
  // while its file stays on disk for the next part.
  register_names({"take1.ogg", "take9.wav"});
  auto deleted = voice().delete_audio(sid(t), "take1.wav");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(names(*deleted), std::vector<std::string>{"take9.wav"});
  EXPECT_FALSE(fs::exists(audio(t) / "take1.wav"));
  EXPECT_TRUE(fs::exists(audio(t) / "take1.ogg"));

  // Only the sibling on disk: the sibling goes.
  register_names({"take1.ogg"});
  deleted = voice().delete_audio(sid(t), "take1.wav");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(fs::exists(audio(t) / "take1.ogg"));
  EXPECT_EQ(names(*deleted), std::vector<std::string>{"take9.wav"});

  // Registered but not on disk: refused, record kept.
  EXPECT_EQ(error_of(voice().delete_audio(sid(t), "take9.wav")), "Not found: Audio file take9.wav not found");
  // A refusal returns no topic, so the surviving record is read from the store.
  EXPECT_EQ(names(*topics_->get(sid(t))), std::vector<std::string>{"take9.wav"});

  // A directory under the name is refused; the sibling is not tried.
  fs::create_directories(audio(t) / "take5.wav");
  // Present to show that the sibling is a fallback only when nothing at all has the requested
  // name.
  write_file(audio(t) / "take5.ogg");
  EXPECT_EQ(error_of(voice().delete_audio(sid(t), "take5.wav")), "Not found: Audio file take5.wav not found");
  EXPECT_TRUE(fs::exists(audio(t) / "take5.ogg"));
}

TEST_F(VoiceServiceTest, DeleteAudioRefusesNamesOutsideTheDirectory) {
  const Topic t = topic("Note", "");
  // A file one level above the topic's directory, and below it one of the same name inside. The
  // first catches a path that escapes, the second a name reduced to its last component.
  write_file(audio(t).parent_path() / "x.wav");
  write_file(audio(t) / "x.wav");
  // A relative path, an absolute one (which replaces the directory when joined to it), the parent,
  // an empty name, and "x.wav" followed by a NUL. The explicit length 6 keeps that NUL; a C call
  // would stop there and find the existing "x.wav".
  for (const std::string& name :
       std::vector<std::string>{"../x.wav", (audio(t).parent_path() / "x.wav").string(), std::string(".."),
                                std::string(), std::string("x.wav\0", 6)}) {
    EXPECT_EQ(error_of(voice().delete_audio(sid(t), name)), "Not found: Audio file " + name + " not found");
  }
  EXPECT_TRUE(fs::exists(audio(t).parent_path() / "x.wav"));
  EXPECT_TRUE(fs::exists(audio(t) / "x.wav"));
}

TEST_F(VoiceServiceTest, ScansSkipUnreadableRecords) {
  // Stores without records list as empty rather than as an error.
  EXPECT_TRUE(voice().list_all_folders()->empty());
  EXPECT_TRUE(voice().list_all_topics()->empty());
  const Topic t = topic("Good", "");
  // Written past the store, next to a good record. The temporary stream closes at the end of the
  // statement, so the text is on disk before the listing.
  std::ofstream(data_ / "topic" / "0zzz.qtoml") << "not object text";
  auto all = voice().list_all_topics();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().name, "Good");
}

TEST_F(VoiceServiceTest, EditsStayWithTheObjectTheyWereReadFrom) {
  // Object text without a sid key reads as an unsaved record; an edit must
  // still replace that object, not store a copy under a new sid.
  fs::create_directories(data_ / "topic");
  // The sid is known only from the file name "00ab"; the text itself has none.
  std::ofstream(data_ / "topic" / "00ab.qtoml") << "Q:\nname = \"Loose\"\nparent_path = \"\"\ncontent = \"\"\n";
  auto renamed = voice().rename_topic("00ab", "Tight");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(quarn::to_text(renamed->sid), "00ab");
  // Still one object, so the rename replaced the file; a copy saved under a fresh sid would make
  // it two.
  EXPECT_EQ(topics_->list().size(), 1u);
  EXPECT_EQ(topics_->get("00ab")->name, "Tight");
}

// An answer of the path lookups as "folder PATH", "topic PATH" and "missing
// PATH" lines, in the answer's order.
std::vector<std::string> found(const std::string& answer) {
  const nlohmann::json j = nlohmann::json::parse(answer);
  std::vector<std::string> lines;
  auto path = [](const nlohmann::json& r) {
    // A record at the top level has an empty parent, and its path is the bare name without a
    // leading "/".
    const std::string parent = r["parent_path"];
    return (parent.empty() ? "" : parent + "/") + r["name"].get<std::string>();
  };
  for (const auto& f : j.at("folders")) lines.push_back("folder " + path(f));
  for (const auto& m : j.at("missing_folders")) lines.push_back("missing " + m.get<std::string>());
  for (const auto& t : j.at("topics")) lines.push_back("topic " + path(t));
  return lines;
}

TEST_F(VoiceServiceTest, LookupsByPathFindRecordsAndPathsWithoutFolders) {
  folder("Home", "");
  folder("Errands", "Home");
  const Topic milk = topic("Milk", "Home/Errands");
  topic("Home", "");            // a topic sharing a folder's path
  topic("Lost", "Ghost/Deep");  // filed where no folder is
  folder("Orphan", "Attic");
  // "-" sorts before "/", so in path order "Home-x" falls between "Home" and "Home/Errands"; it
  // must not be taken for something below "Home".
  topic("Solo", "Home-x");  // a path that extends a folder's name
  using V = std::vector<std::string>;
  struct Case {
    bool children;
    std::string path;
    V expected;
  };
  // Each expected list has at most one folder and one topic, because records of a kind come in sid
  // order, which a test cannot predict. At the top level "Ghost/Deep" counts only as "Ghost", its
  // first component, while listing "Ghost" gives "Ghost/Deep".
  const Case cases[] = {
      {false, "Home", {"folder Home", "topic Home"}},
      {false, "Home/Errands/Milk", {"topic Home/Errands/Milk"}},
      {false, "Ghost", {"missing Ghost"}},
      {false, "Ghost/Deep/Lost", {"topic Ghost/Deep/Lost"}},
      {false, "Nowhere", {}},
      {false, "", {}},
      {true, "", {"folder Home", "missing Attic", "missing Ghost", "missing Home-x", "topic Home"}},
      {true, "Home", {"folder Home/Errands"}},
      {true, "Ghost", {"missing Ghost/Deep"}},
      {true, "Ghost/Deep", {"topic Ghost/Deep/Lost"}},
      {true, "Nowhere", {}},
  };
  for (const Case& c : cases) {
    const std::string answer = c.children ? voice().list_children_json(c.path) : voice().get_by_path_json(c.path);
    EXPECT_EQ(found(answer), c.expected) << (c.children ? "list_children " : "get_by_path ") << c.path;
  }
  EXPECT_EQ(found(voice().get_by_sid_json(sid(milk))), V{"topic Home/Errands/Milk"});
  // Unlike the edits, a lookup by an unknown or malformed sid is no error; it answers with empty
  // lists.
  EXPECT_EQ(found(voice().get_by_sid_json("zzzz")), V{});
  EXPECT_EQ(found(voice().get_by_sid_json("../x")), V{});
}

TEST_F(VoiceServiceTest, LookupsSeeChangesMadeBesideTheService) {
  using V = std::vector<std::string>;
  const Topic note = topic("Note", "A");
  // The second round repeats the question with nothing changed in between, so a kept index has to
  // give the same answer.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(found(voice().list_children_json("A")), V{"topic A/Note"});
  Topic moved = *topics_->get(sid(note));
  moved.parent_path = "B";
  // Saved straight to the store, so the service is not told and has to notice the change at its
  // next lookup.
  ASSERT_TRUE(topics_->set(moved).has_value());
  EXPECT_EQ(found(voice().list_children_json("A")), V{});
  EXPECT_EQ(found(voice().get_by_path_json("B/Note")), V{"topic B/Note"});
  ASSERT_TRUE(topics_->remove(sid(note)).has_value());
  EXPECT_EQ(found(voice().list_children_json("B")), V{});
  // With its only record removed, neither "A" nor "B" may linger as a missing folder at the top
  // level.
  EXPECT_EQ(found(voice().list_children_json("")), V{});
}

}  // namespace
}  // namespace zorv_voice
