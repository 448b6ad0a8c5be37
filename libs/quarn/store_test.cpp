/*
 * Runs real stores on temporary directories and checks both what the calls return and which files
 * they leave behind. The fixture opens a Box store on a fresh root. Tests that need a second type
 * open a Note store on the same root, since the config and the number counter under .meta are
 * shared by both. Some tests write files by hand beneath the store to reach states that set()
 * would not produce. Process-wide settings (HOME, the working directory, the sync hook) are put
 * back inside the test that changes them.
 */
#include "quarn/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/file_write.hpp"
#include "tests/support/store_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using testing::Box;
using testing::Note;

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make comparison with a
  // literal list reliable.
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store<Box>::open(dir_.path().string());
    // A fatal failure here makes the framework skip the test body, so the tests may dereference
    // boxes_ without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    boxes_.emplace(std::move(*opened));
  }
  // Spells out the disk layout independently of the store: "0001" becomes
  // <root>/folder/0001.qtoml, where "folder" is the directory of Box.
  fs::path box_path(std::string_view sid) const { return dir_.path() / "folder" / (std::string(sid) + ".qtoml"); }

  // Declared before the store so that it is destroyed after it, members being destroyed in reverse
  // order.
  TempDir dir_;
  std::optional<Store<Box>> boxes_;
};

TEST_F(StoreTest, OpenWritesTheConfigAndCounterOnceForAllTypes) {
  EXPECT_EQ(read_file(dir_.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 4\n");
  EXPECT_EQ(read_file(dir_.path() / ".meta" / "0"), "0");
  ASSERT_TRUE(Store<Note>::open(dir_.path().string()).has_value());
  EXPECT_EQ(read_file(dir_.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 4\n");
  EXPECT_EQ(read_file(dir_.path() / ".meta" / "0"), "0");
  // Opening creates no type directory; "folder" appears only once an object is written.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{".meta"});
}

TEST_F(StoreTest, OpenFailures) {
  struct Case {
    std::string config;
    std::string message;
  };
  // The first config is readable but lacks a field, which is reported as InvalidName. The second
  // ends in a byte that cannot occur in UTF-8, so reading it already fails, as IoError.
  const Case cases[] = {
      {"num_contributors = 1\n", "invalid name: missing field `min_length`"},
      {"num_contributors = 1\nmin_length = 4\n\xff", "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case needs its own root, because SetUp() has already put a valid config into dir_.
    TempDir dir;
    write_file(dir.path() / ".meta" / "config", c.config);
    auto store = Store<Note>::open(dir.path().string());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.message);
  }
  write_file(dir_.path() / "plain-file", "");
  auto store = Store<Note>::open((dir_.path() / "plain-file").string());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "io error: Not a directory (os error 20)");
}

TEST_F(StoreTest, OpenExpandsTheHomeDirectory) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv() below may invalidate the pointer that getenv() returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  auto under_home = Store<Note>::open("~/data");
  auto home = Store<Note>::open("~");
  // Here the tilde is not at the start of the path, so it must stay an ordinary character of the
  // name.
  auto literal = Store<Note>::open((dir_.path() / "~x").string());
  // Put back before the assertions: a failing ASSERT returns at once and would leave later tests
  // with a HOME that no longer exists.
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(under_home.has_value() && home.has_value() && literal.has_value());
  EXPECT_EQ(under_home->root(), dir_.path() / "data");
  EXPECT_EQ(home->root(), dir_.path());
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / ".meta" / "0"));
  EXPECT_TRUE(fs::exists(dir_.path() / "~x" / ".meta" / "0"));
}

TEST_F(StoreTest, SetAllocatesAcrossTypesAndGetReadsBack) {
  auto notes = Store<Note>::open(dir_.path().string());
  ASSERT_TRUE(notes.has_value());
  Box box{.title = "Home"};
  EXPECT_EQ(boxes_->set(box).value(), "0001");
  // set() writes the allocated sid back into its argument; number 1 at length 4 is the text
  // "0001". The note below gets 0002 although it is the first of its type, because both types draw
  // from one counter.
  EXPECT_EQ(box.sid, (Sid{1, 4}));
  Note note{.title = "Shopping", .size = 48000};
  EXPECT_EQ(notes->set(note).value(), "0002");
  EXPECT_EQ(read_file(dir_.path() / "topic" / "0002.qtoml"),
            "Q:\nsid = \"0002\"\nsize = 48000\ntitle = \"Shopping\"\n");
  EXPECT_EQ(notes->get("0002").value(), note);
  EXPECT_EQ(boxes_->get("0001").value(), box);

  // Saving again replaces the object under its sid.
  box.title = "Away";
  // The box now carries its sid, so this call allocates nothing and overwrites the same file.
  EXPECT_EQ(boxes_->set(box).value(), "0001");
  EXPECT_EQ(boxes_->get("0001")->title, "Away");
  EXPECT_EQ(names_in(dir_.path() / "folder"), std::vector<std::string>{"0001.qtoml"});
}

TEST_F(StoreTest, SetKeepsAGivenSidEvenWithoutAnObject) {
  Box box{.sid = parse_sid("00zz").value(), .title = "x"};
  EXPECT_EQ(boxes_->set(box).value(), "00zz");
  EXPECT_TRUE(fs::exists(box_path("00zz")));
  // A sid supplied by the caller bypasses allocation, so the counter keeps its initial value.
  EXPECT_EQ(read_file(dir_.path() / ".meta" / "0"), "0");
}

TEST_F(StoreTest, OperationFailuresCarryTheirTexts) {
  // These files are written directly, each to fail at a different stage: the missing prefix, a
  // missing field, and bytes that are not text.
  write_file(box_path("0001"), "sid = \"0001\"\n");
  write_file(box_path("0002"), "Q:\nsid = \"0002\"\n");
  write_file(box_path("0003"), "Q:\ntitle = \"\xff\"\n");
  struct Case {
    std::string sid;
    std::string message;
  };
  const Case cases[] = {
      {"0009", "object not found: 0009"},
      {"ABCD", "invalid sid format: ABCD"},
      {"0001", "deserialization error: Invalid QTOML format: QTOML data must start with 'Q:' prefix"},
      {"0002", "deserialization error: TOML parse error: missing field `title`"},
      {"0003", "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto box = boxes_->get(c.sid);
    ASSERT_FALSE(box.has_value()) << c.sid;
    EXPECT_EQ(box.error().message(), c.message);
  }
  EXPECT_TRUE(boxes_->get("0009").error().is_not_found());
  EXPECT_EQ(boxes_->remove("ABCD").error().message(), "invalid sid format: ABCD");
  // Shows that the error holds the SidError itself, not a StoreError with the same text.
  ASSERT_NE(boxes_->remove("ABCD").error().sid_error(), nullptr);
}

TEST_F(StoreTest, FailedSetKeepsTheAllocatedSidAndLeavesNoTemporaryFile) {
  // This is 2^63, one more than the largest signed 64-bit integer, which is the range the
  // serializer accepts.
  Box too_large{.title = "x", .size = 9223372036854775808ULL};
  auto sid = boxes_->set(too_large);
  ASSERT_FALSE(sid.has_value());
  EXPECT_EQ(sid.error().message(), "serialization error: TOML serialization error: u64 value was too large");
  // Allocation comes before serialization, and the number stays in the object after the failure.
  EXPECT_EQ(too_large.sid, (Sid{1, 4}));

  // A directory in the way of the object file makes the rename fail.
  fs::create_directories(box_path("0002"));
  Box blocked{.sid = parse_sid("0002").value(), .title = "y"};
  sid = boxes_->set(blocked);
  ASSERT_FALSE(sid.has_value());
  EXPECT_EQ(sid.error().message(), "io error: Is a directory (os error 21)");
  // Only the blocking directory remains: the temporary file of the failed rename is gone, and the
  // failed serialization left no 0001.qtoml.
  EXPECT_EQ(names_in(dir_.path() / "folder"), std::vector<std::string>{"0002.qtoml"});
}

TEST_F(StoreTest, RemoveAndExists) {
  Box box{.title = "x"};
  ASSERT_TRUE(boxes_->set(box).has_value());
  EXPECT_TRUE(boxes_->exists("0001"));
  // Length is part of a sid, so "00001" and "0001" are different objects although both read as 1.
  EXPECT_FALSE(boxes_->exists("00001"));
  EXPECT_FALSE(boxes_->exists("0002"));
  EXPECT_FALSE(boxes_->exists("ABCD"));
  EXPECT_TRUE(boxes_->remove("0001").value());
  EXPECT_FALSE(boxes_->exists("0001"));
  // Removing an absent object also yields true, so the result does not tell whether anything was
  // there.
  EXPECT_TRUE(boxes_->remove("0001").value());
}

// remove() makes the removal durable before it returns: the directory is
// synced once the file is gone; remove_unsynced() leaves that to its caller.
TEST_F(StoreTest, RemoveSyncsTheDirectoryAfterTheUnlink) {
  // Static, so that the hook can reach them without a capture.
  static std::vector<bool> synced_without;  // per directory sync: whether the file was gone
  static fs::path file;
  core::set_sync_hook([](int fd) {
    struct stat info {};
    // The hook sees file syncs as well; only those of directories are recorded.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) synced_without.push_back(!fs::exists(file));
  });
  for (const bool durable : {true, false}) {
    Box box{.title = "x"};
    ASSERT_TRUE(boxes_->set(box).has_value());
    const std::string sid = to_text(box.sid);
    file = box_path(sid);
    // Drops any directory sync made by set(), leaving only those of the removal.
    synced_without.clear();
    EXPECT_TRUE((durable ? boxes_->remove(sid) : boxes_->remove_unsynced(sid)).value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(synced_without, durable ? std::vector<bool>{true} : std::vector<bool>{}) << durable;
  }
  core::set_sync_hook(nullptr);
}

// A plain file where the type's directory should be: nothing exists at any
// object path of that type.
TEST_F(StoreTest, PlainFileInPlaceOfTheTypeDirectoryHoldsNoObject) {
  // A plain file as the root makes open() fail, but in place of a type directory it just reads as
  // a type without objects.
  write_file(dir_.path() / "folder", "not a directory");
  EXPECT_EQ(boxes_->get("0001").error().message(), "object not found: 0001");
  EXPECT_TRUE(boxes_->remove("0001").value());
  EXPECT_FALSE(boxes_->exists("0001"));
  EXPECT_TRUE(boxes_->list().empty());
}

// An empty root is the working directory: allocation lists it as ".".
TEST(StoreRoot, EmptyRootIsTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto boxes = Store<Box>::open("");
  ASSERT_TRUE(boxes.has_value()) << boxes.error().message();
  Box box{.title = "x"};
  auto sid = boxes->set(box);
  // Changed back only after set() has run, yet before the assertions, since an early return would
  // leave the process inside a directory about to be removed.
  fs::current_path(previous);
  ASSERT_TRUE(sid.has_value()) << sid.error().message();
  EXPECT_EQ(*sid, "0001");
  EXPECT_TRUE(fs::exists(dir.path() / "folder" / "0001.qtoml"));
}

TEST_F(StoreTest, ListKeepsOnlyObjectFiles) {
  EXPECT_TRUE(boxes_->list().empty());
  // Only the first two names count. The others have a different ending (0003.QTOML differs by case
  // alone) or a stem that is not a valid sid.
  for (const char* name : {"0001.qtoml", "00001.qtoml", "0001.qtoml.tmp", "0002.qtoml.tmp.4242.0", "notes.txt",
                           "abc.qtoml", "ABCD.qtoml", "abcdefg.qtoml", ".qtoml", "0003.QTOML"}) {
    write_file(dir_.path() / "folder" / name, "");
  }
  // A directory with a fitting name is listed too.
  fs::create_directories(dir_.path() / "folder" / "zzzz.qtoml");
  auto sids = boxes_->list();
  std::sort(sids.begin(), sids.end());
  // "00001" sorts before "0001" because they first differ at the fourth character, 0 against 1.
  EXPECT_EQ(sids, (std::vector<std::string>{"00001", "0001", "zzzz"}));
}

TEST_F(StoreTest, ConcurrentSetsOfOneObjectEachReplaceItWhole) {
  // The titles differ in letter and length, so a mixed or truncated file would equal neither box.
  Box first{.sid = parse_sid("0042").value(), .title = std::string(5000, 'a')};
  Box second{.sid = first.sid, .title = std::string(7000, 'b')};
  std::atomic<int> failures = 0;
  {
    // The box is taken by value because set() may modify its argument; each thread works on its
    // own copy.
    auto writer = [&](Box box) {
      for (int i = 0; i < 100; ++i) failures += boxes_->set(box).has_value() ? 0 : 1;
    };
    std::jthread a(writer, first);
    std::jthread b(writer, second);
    std::jthread reader([&] {
      for (int i = 0; i < 200; ++i) {
        auto box = boxes_->get("0042");
        // Not found is acceptable, as the reader may run before the first write; any other error,
        // or a box equal to neither, counts as a failure.
        if (box.has_value() ? (*box != first && *box != second) : !box.error().is_not_found()) ++failures;
      }
    });
  }
  // The threads were joined at the end of the block above, so the count and the directory are
  // final here.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names_in(dir_.path() / "folder"), std::vector<std::string>{"0042.qtoml"});
}

}  // namespace
}  // namespace quarn
