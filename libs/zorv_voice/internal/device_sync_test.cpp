/*
 * Runs DeviceSync against real stores in a temporary directory, with the test playing the other
 * device: it changes records or object files through the stores and the file system, then calls
 * pass() and checks where things ended up. The VoiceService stands for local use and keeps its own
 * lock; its operations are not reported to the device sync here. Since a first pass only learns
 * folder paths, the tests about renamed and deleted folders run one before making the outside
 * change. Everything happens on the test's own thread, so each result is there as soon as pass()
 * returns.
 */
#include "zorv_voice/internal/device_sync.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/mutex.hpp"
#include "qtoml/qtoml.hpp"
#include "quarn/sid.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/voice_service.hpp"

namespace zorv_voice::internal {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// A data directory with both stores, a service for the local operations
// and a device sync whose passes the test runs (no thread, no grace).
class DeviceSyncTest : public ::testing::Test {
 protected:
  // Can be called again within a test to switch to another data directory or contributor id; SetUp
  // has already opened "data" with id 0 by then.
  void open(std::string_view config = "", std::uint16_t id = 0, std::string_view dir = "data") {
    // The sync and the service refer to the stores by reference, so both go before the stores are
    // replaced below.
    sync_.reset();
    voice_.reset();
    data_ = root_.path() / dir;
    // The config has to be in place before the stores open, because they are opened on this
    // directory with it.
    if (!config.empty()) write_file(data_ / ".meta" / "config", config);
    fs::create_directories(data_);
    folders_ = std::make_unique<quarn::Store<Folder>>(quarn::Store<Folder>::open(data_.string(), id).value());
    topics_ = std::make_unique<quarn::Store<Topic>>(quarn::Store<Topic>::open(data_.string(), id).value());
    voice_ = std::make_unique<VoiceService>(data_, *folders_, *topics_);
    indexes_ = std::make_shared<const StoreIndexes>(*folders_, *topics_);
    // With a grace of zero, a single pass both notices a gone folder and moves what was below it,
    // so no test has to wait.
    sync_ = std::make_unique<DeviceSync>(
        data_, *folders_, *topics_, indexes_, tree_,
        DeviceSyncOptions{.trash_dir = root_.path() / "trash", .interval = {}, .orphan_grace = {}});
  }
  void SetUp() override { open(); }

  static std::string sid(const auto& record) { return quarn::to_text(record.sid); }
  Folder folder(std::string_view name, std::string_view parent) { return voice_->create_folder(name, parent).value(); }
  Topic topic(std::string_view name, std::string_view parent) { return voice_->create_topic(name, parent).value(); }
  // Reads the record back from the store, since the Topic a test holds is a copy from when it was
  // created. The "(gone)" value makes a missing record show up as a readable mismatch.
  std::string topic_parent(const Topic& t) {
    auto stored = topics_->get(sid(t));
    return stored ? stored->parent_path : "(gone)";
  }
  std::string folder_parent(const Folder& f) {
    auto stored = folders_->get(sid(f));
    return stored ? stored->parent_path : "(gone)";
  }
  // What another device wrote, as the file-sync engine brings it.
  template <class R>
  void arrives(const quarn::Store<R>& store, R record) {
    // A failed ASSERT leaves only this helper, not the calling test, and it requires the helper to
    // return void.
    ASSERT_TRUE(store.set(record).has_value());
  }

  TempDir root_;
  fs::path data_;
  std::unique_ptr<quarn::Store<Folder>> folders_;
  std::unique_ptr<quarn::Store<Topic>> topics_;
  std::unique_ptr<VoiceService> voice_;
  std::shared_ptr<const StoreIndexes> indexes_;
  core::Mutex tree_;
  // Declared last so that it is destroyed first, while the stores, indexes and mutex it refers to
  // still exist.
  std::unique_ptr<DeviceSync> sync_;
};

// Homework is here because its path begins with the letters of "Home" without lying below it: a
// rebase by plain text prefix would turn it into "Workwork".
TEST_F(DeviceSyncTest, AFolderRenamedElsewhereTakesWhatIsStillBelowItsOldPath) {
  const Folder home = folder("Home", "");
  const Folder errands = folder("Errands", "Home");
  const Folder homework = folder("Homework", "");
  const Topic in_home = topic("a", "Home");
  const Topic in_errands = topic("b", "Home/Errands");
  const Topic in_homework = topic("c", "Homework");
  sync_->pass();
  // The rename arrives with only part of what the other device rewrote.
  Folder renamed = home;
  renamed.name = "Work";
  arrives(*folders_, renamed);
  // Topic a arrives already rebased, while Errands and topic b still carry the old path. The pass
  // has to complete the move without disturbing what is done: "Home/Errands" becomes
  // "Work/Errands".
  Topic rebased = topics_->get(sid(in_home)).value();
  rebased.parent_path = "Work";
  arrives(*topics_, rebased);
  sync_->pass();
  EXPECT_EQ(folder_parent(errands), "Work");
  EXPECT_EQ(topic_parent(in_home), "Work");
  EXPECT_EQ(topic_parent(in_errands), "Work/Errands");
  EXPECT_EQ(topic_parent(in_homework), "Homework");
  EXPECT_EQ(folder_parent(homework), "");
  // The bytes are those the other device wrote for the same record.
  Topic expected = topics_->get(sid(in_errands)).value();
  EXPECT_EQ(read_file(data_ / "topic" / (sid(in_errands) + ".qtoml")), qtoml::to_qtoml(expected).value());

  // A local rename leaves nothing for the pass to do.
  ASSERT_TRUE(voice_->rename_folder(sid(errands), "Chores").has_value());
  // rename_folder has already rebased topic b to "Work/Chores"; the pass also gets to see that
  // move, which the late note below depends on.
  sync_->pass();
  EXPECT_EQ(topic_parent(in_errands), "Work/Chores");
  // A note edited under the old path arrives later (the engine kept the
  // edit as a conflict copy, adopted as a new note): it follows as well.
  Topic late = new_topic("late", "Home/Errands");
  ASSERT_TRUE(topics_->set(late).has_value());
  // The note's path is two renames behind: Home became Work, then Errands became Chores. Two
  // passes are allowed for catching up, and only the final path is checked.
  sync_->pass();
  sync_->pass();
  EXPECT_EQ(topic_parent(late), "Work/Chores");
}

// Only the part of a path up to the gone folder is dropped, so the nesting below it survives:
// "Home/Sub/Deeper" becomes "Sub/Deeper". Topic c sits at "Homework", where no folder ever was,
// and has to stay.
TEST_F(DeviceSyncTest, WhatIsLeftBelowAFolderDeletedElsewhereMovesToTheTopLevel) {
  const Folder home = folder("Home", "");
  const Folder sub = folder("Sub", "Home");
  const Folder deeper = folder("Deeper", "Home/Sub");
  const Topic in_home = topic("a", "Home");
  const Topic in_deeper = topic("b", "Home/Sub/Deeper");
  const Topic elsewhere = topic("c", "Homework");
  sync_->pass();
  // Removing just the folder's own object file leaves its records behind, as when a deletion
  // arrives ahead of the removals that belong to it.
  ASSERT_TRUE(fs::remove(data_ / "folder" / (sid(home) + ".qtoml")));
  sync_->pass();
  EXPECT_EQ(folder_parent(sub), "");
  EXPECT_EQ(folder_parent(deeper), "Sub");
  EXPECT_EQ(topic_parent(in_home), "");
  EXPECT_EQ(topic_parent(in_deeper), "Sub/Deeper");
  EXPECT_EQ(topic_parent(elsewhere), "Homework");
  // A topic filed there on the other device arrives late: it follows.
  Topic late = new_topic("late", "Home");
  ASSERT_TRUE(topics_->set(late).has_value());
  sync_->pass();
  EXPECT_EQ(topic_parent(late), "");
}

TEST_F(DeviceSyncTest, RecordsBelowAGoneFolderWaitForTheGracePeriod) {
  const Folder home = folder("Home", "");
  const Topic in_home = topic("a", "Home");
  // A second sync over the same stores, differing only in its grace of one hour. The fixture's
  // sync_ makes no pass in this test, so its zero grace cannot interfere.
  DeviceSync patient(
      data_, *folders_, *topics_, indexes_, tree_,
      DeviceSyncOptions{.trash_dir = root_.path() / "trash", .interval = {}, .orphan_grace = std::chrono::hours(1)});
  // This pass has to see Home while it exists. Otherwise "Home" would count as a path no folder
  // ever had, and the topic would stay put whatever the grace.
  patient.pass();
  ASSERT_TRUE(fs::remove(data_ / "folder" / (sid(home) + ".qtoml")));
  patient.pass();
  EXPECT_EQ(topic_parent(in_home), "Home");
  // The folder comes back (the removal was undone): nothing is moved.
  ASSERT_TRUE(folders_->set(const_cast<Folder&>(home)).has_value());
  // The folder is back with the same sid and name, so "Home" names a folder again and the topic is
  // no longer an orphan.
  patient.pass();
  EXPECT_EQ(topic_parent(in_home), "Home");
}

TEST_F(DeviceSyncTest, TheLowestIdAdoptsConflictCopiesAsNewRecords) {
  folder("Home", "");
  const Topic mine = topic("Plan", "Home");
  write_file(data_ / "audio" / sid(mine) / "take.ogg", "OggS");
  Topic theirs = topics_->get(sid(mine)).value();
  theirs.content = "their words";
  // The two copies use different naming patterns, one with a marker before the extension and one
  // with a suffix in parentheses, so both have to be recognised.
  const std::string copy = sid(mine) + ".sync-conflict-20240131-235959-ABCD234.qtoml";
  write_file(data_ / "topic" / copy, qtoml::to_qtoml(theirs).value());
  // Relies on Home being the first folder created in this store, which gives it the sid 0001.
  Folder other_home = folders_->get("0001").value();
  write_file(data_ / "folder" / "0001 (conflict_on_2026-12-16).qtoml", qtoml::to_qtoml(other_home).value());
  // status() only lists the waiting copies, one topic and one folder; adopting them is left to the
  // pass.
  EXPECT_EQ(sync_->status().conflict_copies.size(), 2u);
  EXPECT_TRUE(sync_->status().adopts_conflict_copies);
  sync_->pass();
  EXPECT_FALSE(fs::exists(data_ / "topic" / copy));
  const auto topics = voice_->list_all_topics().value();
  ASSERT_EQ(topics.size(), 2u);
  const auto adopted =
      std::find_if(topics.begin(), topics.end(), [](const Topic& t) { return t.name == "Plan (conflict)"; });
  ASSERT_NE(adopted, topics.end());
  EXPECT_EQ(adopted->content, "their words");
  EXPECT_EQ(adopted->parent_path, "Home");
  // The copy had no audio of its own: the take comes from the original topic and has to appear
  // under the new sid.
  EXPECT_EQ(read_file(data_ / "audio" / sid(*adopted) / "take.ogg"), "OggS");
  const auto folders = voice_->list_all_folders().value();
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.name == "Home (conflict)"; }));
  EXPECT_TRUE(sync_->status().conflict_copies.empty());
}

TEST_F(DeviceSyncTest, OtherDevicesLeaveConflictCopiesAlone) {
  // The counter file of contributor 1 makes this device, opened as 2, not the lowest id, which is
  // what keeps it from adopting.
  write_file(root_.path() / "shared" / ".meta" / "1", "0");
  open("num_contributors = 4\nmin_length = 4\n", 2, "shared");
  const Topic mine = topic("Plan", "");
  const std::string copy = sid(mine) + " (conflict_on_2026-12-16).qtoml";
  write_file(data_ / "topic" / copy, qtoml::to_qtoml(topics_->get(sid(mine)).value()).value());
  sync_->pass();
  EXPECT_TRUE(fs::exists(data_ / "topic" / copy));
  const DeviceStatus status = sync_->status();
  EXPECT_EQ(status.contributor_id, 2);
  EXPECT_EQ(status.num_contributors, 4);
  EXPECT_FALSE(status.adopts_conflict_copies);
  EXPECT_EQ(status.conflict_copies, std::vector<std::string>{"topic/" + copy});
}

TEST_F(DeviceSyncTest, ADeletedTopicsFilesComeBackWithTheTopic) {
  const Topic kept = topic("Plan", "");
  write_file(data_ / "audio" / sid(kept) / "take.ogg", "OggS");
  write_file(data_ / "transforms" / sid(kept) / "summary.md", "# Plan");
  const Topic stored = topics_->get(sid(kept)).value();
  // Comes before the deletion because only directories still in place can be moved to the trash.
  sync_->trash_topic_dirs(sid(kept));
  ASSERT_TRUE(voice_->delete_topic(sid(kept)).has_value());
  EXPECT_FALSE(fs::exists(data_ / "audio" / sid(kept)));
  // The topic is still gone and its entry is new, so this pass must neither restore the entry nor
  // expire it.
  sync_->pass();
  EXPECT_EQ(read_file(root_.path() / "trash" / sid(kept) / "audio" / "take.ogg"), "OggS");
  // Another device's edit wins over the deletion.
  Topic edited = stored;
  edited.content = "edited elsewhere";
  arrives(*topics_, edited);
  // An empty directory already at the destination must not keep the trashed one from being put
  // back.
  fs::create_directories(data_ / "audio" / sid(kept));  // made empty meanwhile
  sync_->pass();
  EXPECT_EQ(read_file(data_ / "audio" / sid(kept) / "take.ogg"), "OggS");
  EXPECT_EQ(read_file(data_ / "transforms" / sid(kept) / "summary.md"), "# Plan");
  EXPECT_FALSE(fs::exists(root_.path() / "trash" / sid(kept)));
}

}  // namespace
}  // namespace zorv_voice::internal
