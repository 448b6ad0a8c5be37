/*
 * Exercises storing and reading files below a data directory against a real temporary tree. A
 * fixture lays out one topic's audio directory, and the tests then look at the disk directly, so
 * that a refusal is checked by what was left there and not just by the returned error. The name
 * checks need no tree and stand apart from the fixture.
 */
#include "zorv_voice_web/internal/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zorv_voice_web::internal {
namespace {

namespace fs = std::filesystem;

class Storage : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data() / "audio" / "0001"); }
  fs::path data() const { return scratch_.path() / "data"; }
  core::testing::TempDir scratch_;
};

TEST_F(Storage, ARecordingIsStoredWholeAndNeverReplaced) {
  ASSERT_TRUE(store_recording(data(), "0001", "take.webm", "first"));
  EXPECT_EQ(core::testing::read_file(data() / "audio/0001/take.webm"), "first");
  auto again = store_recording(data(), "0001", "take.webm", "second");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists"), std::string::npos);
  EXPECT_EQ(core::testing::read_file(data() / "audio/0001/take.webm"), "first");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(data() / "audio/0001")) left.push_back(entry.path().filename());
  // Comparing the whole listing catches a stray file under whatever name the failed second store
  // might have used.
  EXPECT_EQ(left, std::vector<fs::path>{"take.webm"});  // no temporary left behind
}

TEST_F(Storage, ALinkOnTheWayIsNeverFollowed) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(data() / "audio");
  fs::create_directory_symlink(outside, data() / "audio" / "0002");
  auto stored = store_recording(data(), "0002", "take.webm", "bytes");
  ASSERT_FALSE(stored);
  // The message must name the component that is the link, here the topic's directory, not the file
  // asked for.
  EXPECT_NE(stored.error().message().find("audio/0002 is a symbolic link"), std::string::npos)
      << stored.error().message();
  EXPECT_TRUE(fs::is_empty(outside));
  core::testing::write_file(outside / "secret.webm", "secret");
  fs::create_symlink(outside / "secret.webm", data() / "audio/0001/linked.webm");
  EXPECT_FALSE(read_below(data(), "audio/0001/linked.webm", 1 << 20));
  // The file does exist behind the directory link by now, so this failure comes from the link and
  // not from a missing file.
  EXPECT_FALSE(read_below(data(), "audio/0002/secret.webm", 1 << 20));
  EXPECT_FALSE(store_recording(data(), "0001", "linked.webm", "over"));
  EXPECT_EQ(core::testing::read_file(outside / "secret.webm"), "secret");
}

TEST_F(Storage, ReadsAreBounded) {
  ASSERT_TRUE(store_recording(data(), "0001", "a.webm", "12345"));
  EXPECT_EQ(read_below(data(), "audio/0001/a.webm", 5).value_or(""), "12345");
  // The limit is inclusive: the 5 bytes pass with a limit of 5 and are refused, not cut short,
  // with 4.
  EXPECT_FALSE(read_below(data(), "audio/0001/a.webm", 4));
  EXPECT_FALSE(read_below(data(), "audio/0001", 1 << 20));
}

TEST(StorageNames, OnlyPlainNamesAndSids) {
  for (const char* name : {"take.webm", "recording-20261216-011500.ogg", "A_b-9"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
  for (const char* name : {"", ".hidden", "../x", "a/b", "a b", "ü.webm", "a\\b"}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  // One character over the longest name allowed.
  EXPECT_FALSE(is_plain_file_name(std::string(101, 'a')));
  EXPECT_TRUE(is_sid("00a1"));
  EXPECT_FALSE(is_sid("../1"));
  EXPECT_FALSE(is_sid(""));
}

}  // namespace
}  // namespace zorv_voice_web::internal
