/*
 * Checks set_many on a store opened in a new temporary directory for each test. Results are read
 * back through the store and also from the directory itself, so that a stray file would show.
 * Between them the tests cover mixed sids, a failure midway, more than one batch and a directory
 * that refuses writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarn/store.hpp"
#include "tests/support/store_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::Note;

class StoreBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store<Note>::open(dir_.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    notes_.emplace(std::move(*opened));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // The iterator throws if the directory is missing, so call this only after something has been
    // saved.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "topic")) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting makes the comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the store, so it is destroyed after it.
  core::testing::TempDir dir_;
  std::optional<Store<Note>> notes_;
};

TEST_F(StoreBatchTest, SavesEveryRecordAsSetWould) {
  // 100 is 2 * 36 + 28, hence "002s"; 101 with length 5 becomes "0002t".
  std::vector<Note> notes = {{Sid{100, 4}, "kept sid", 1}, {Sid{}, "new one", 2}, {Sid{101, 5}, "long", 3}};
  ASSERT_TRUE(notes_->set_many(notes).has_value());
  EXPECT_EQ(notes[1].sid, (Sid{1, 4})) << "a record without a sid gets one";
  EXPECT_EQ(files(), (std::vector<std::string>{"0001.qtoml", "0002t.qtoml", "002s.qtoml"}));
  for (const Note& note : notes) EXPECT_EQ(notes_->get(to_text(note.sid)), note);
  // An empty span runs no batch and counts as success.
  EXPECT_TRUE(notes_->set_many(std::span<Note>()).has_value());
}

TEST_F(StoreBatchTest, TheFirstFailureStopsItAndWhatCameBeforeIsSaved) {
  // TOML integers are signed 64-bit, so UINT64_MAX makes the second record fail to serialize.
  // set_batch then writes the texts gathered so far before it returns the error.
  std::vector<Note> notes = {{Sid{1, 4}, "a", 1}, {Sid{2, 4}, "b", UINT64_MAX}, {Sid{3, 4}, "c", 3}};
  auto saved = notes_->set_many(notes);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "serialization error: TOML serialization error: u64 value was too large");
  EXPECT_EQ(files(), std::vector<std::string>{"0001.qtoml"}) << "no temporaries are left, nothing after the failure";
  EXPECT_EQ(notes_->get("0001"), notes[0]);

  // More than one batch: every record lands, and a later batch sees the
  // same order of steps.
  std::vector<Note> many;
  // With batches of 1024 this makes two, of 1024 and 76 records.
  for (std::uint64_t i = 0; i < 1100; ++i) many.push_back({Sid{1000 + i, 4}, "n", i});
  ASSERT_TRUE(notes_->set_many(many).has_value());
  // The 1100 new notes plus "0001" from the first half.
  EXPECT_EQ(notes_->list().size(), 1101u);
  EXPECT_EQ(notes_->get(to_text(many.back().sid)), many.back());
}

TEST_F(StoreBatchTest, AnUnwritableDirectoryFailsWithTheStoreText) {
  fs::create_directories(dir_.path() / "topic");
  fs::permissions(dir_.path() / "topic", fs::perms::owner_read | fs::perms::owner_exec);
  // A privileged user bypasses the permission bits, so the write would succeed and the test would
  // prove nothing.
  if (::access((dir_.path() / "topic").c_str(), W_OK) == 0) GTEST_SKIP() << "running with privileges";
  std::vector<Note> notes = {{Sid{1, 4}, "a", 1}};
  auto saved = notes_->set_many(notes);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "io error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarn
