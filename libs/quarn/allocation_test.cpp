/*
 * Drives allocation mostly through real stores on temporary directories: config and counter files
 * are written by hand, a store is opened, and both the returned sid and the text left in .meta are
 * compared. Sids are base-36 text of counter * stride + id + 1, so contributor 1 of 4 gets 2, 6
 * and 10, written 0002, 0006 and 000a. The first group covers one contributor and the direct
 * calls, the next several contributors and changes made to the files behind an open store, and the
 * last migration and the config text.
 */
#include "quarn/allocation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/beneath.hpp"
#include "quarn/migration.hpp"
#include "quarn/store.hpp"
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

// A root whose .meta holds the given config and counter texts.
void prepare_root(const TempDir& dir, std::string_view config, std::string_view counter) {
  // The counter always goes to contributor 0; tests that need another id write that file
  // themselves.
  write_file(dir.path() / ".meta" / "config", config);
  write_file(dir.path() / ".meta" / "0", counter);
}

// The sid text of a new note, or the error text.
std::string set_new(const Store<Note>& store) {
  // The note carries no sid, so storing it has to allocate one. Returning the sid and the error
  // text through the same string lets a table of cases expect either.
  Note note{.title = "t"};
  auto sid = store.set(note);
  return sid ? *sid : sid.error().message();
}

// The number handed out is one above the counter, and the counter then holds that number: 41 gives
// 42, which is 36 + 6 and so "0016". Texts that are refused must stay in the file unchanged.
TEST(Allocation, ReadsTheCounterFileAndWritesItBackOneHigher) {
  struct Case {
    std::string counter;
    std::string result;
    std::string counter_after;
  };
  const Case cases[] = {
      {"", "0001", "1"},
      {"0", "0001", "1"},
      {" 41\n", "0016", "42"},
      {"+7", "0008", "8"},
      {"-1", "invalid name: invalid counter file for contributor 0", "-1"},
      {"x", "invalid name: invalid counter file for contributor 0", "x"},
      {"+", "invalid name: invalid counter file for contributor 0", "+"},
      {"++1", "invalid name: invalid counter file for contributor 0", "++1"},
      {"18446744073709551616", "invalid name: invalid counter file for contributor 0", "18446744073709551616"},
      {"\xff", "io error: stream did not contain valid UTF-8", "\xff"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = Store<Note>::open(dir.path().string());
    ASSERT_TRUE(store.has_value());
    // Written after the store is opened, so that the allocation is what meets the text, not the
    // raising of the counter on open.
    write_file(dir.path() / ".meta" / "0", c.counter);
    EXPECT_EQ(set_new(*store), c.result) << c.counter;
    EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), c.counter_after) << c.counter;
  }
}

// Crosses 36^4 = 1679616, the first value that needs five characters. Counter 1679614 gives
// 1679615, "zzzz", and the next allocation gives "10000".
TEST(Allocation, GrowsFromFourToFiveCharactersAndNeverBack) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 1\nmin_length = 4\n", "1679614");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "zzzz");
  // "zzzz" still fits min_length 4, so the config has not been raised yet.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 4\n");
  EXPECT_EQ(set_new(*store), "10000");
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 5\n");

  // A store opened afterwards starts at five characters too.
  auto reopened = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(set_new(*reopened), "10001");

  // A small counter with min_length 5 still gives long sids.
  TempDir other;
  prepare_root(other, "num_contributors = 1\nmin_length = 5\n", "5");
  auto small = Store<Note>::open(other.path().string());
  ASSERT_TRUE(small.has_value());
  // Value 6 needs one character; the padding comes from min_length alone.
  EXPECT_EQ(set_new(*small), "00006");
}

TEST(Allocation, StartsAtTheConfiguredMinimumLength) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 1\nmin_length = 6\n", "0");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "000001");
}

// The capacity is 36^6 = 2176782336. Counter 2176782334 yields the last value below it, and the
// next value equals the capacity and is refused.
TEST(Allocation, StopsAtTheSixCharacterCapacityWithoutConsumingANumber) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 1\nmin_length = 4\n", "2176782334");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "zzzzzz");
  EXPECT_EQ(set_new(*store), "invalid name: global id overflow: value 2176782336 exceeds 6-char capacity");
  // The refusal comes before the counter is written back, so only the successful allocation shows
  // here. The same holds for the config, whose length 6 comes from "zzzzzz".
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "2176782335");
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 6\n");
}

// Contributor 0 of 3 gets 0 * 3 + 1, 1 * 3 + 1 and 2 * 3 + 1. The counter file holds how many were
// taken, 3, and not the last value, 7.
TEST(Allocation, StridesByTheNumberOfContributors) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 3\nmin_length = 4\n", "0");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "0001");
  EXPECT_EQ(set_new(*store), "0004");
  EXPECT_EQ(set_new(*store), "0007");
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "3");
}

TEST(Allocation, RejectsContributorIdsAbove998) {
  TempDir dir;
  ConfigSlot slot;
  // allocate opens the counter file before it checks the id, so without .meta the result would be
  // an io error. No config file is needed, since the id is refused before the config is read.
  std::filesystem::create_directories(dir.path() / ".meta");
  const core::UniqueFd root = core::open_root_dir(dir.path().native()).value();
  auto sid = allocate(root.get(), 999, slot);
  ASSERT_FALSE(sid.has_value());
  EXPECT_EQ(sid.error().message(), "contributor id 999 exceeds maximum 998");
  // The same error gains the "invalid name: " prefix when it is turned into a store error, which
  // is why tests going through a store expect the longer text.
  EXPECT_EQ(store_error_from_allocation(sid.error()).message(), "invalid name: contributor id 999 exceeds maximum 998");
  StoreConfig config;
  EXPECT_EQ(register_contributor(root.get(), 999, config).error().message(), "contributor id 999 exceeds maximum 998");
}

TEST(Allocation, SkipsNumbersWhoseObjectFileExistsUnderAnyType) {
  TempDir dir;
  auto notes = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(notes.has_value());
  // The counter was lost: objects 0001 and 0002 exist, the counter says 0.
  write_file(dir.path() / "topic" / "0001.qtoml", "Q:\n");
  // The two files lie in different directories, and neither belongs to the notes being stored: a
  // number is taken whatever type uses it.
  write_file(dir.path() / "folder" / "0002.qtoml", "Q:\n");
  EXPECT_EQ(set_new(*notes), "0003");
  // The skipped numbers 1 and 2 are consumed together with 3, so the next allocation does not
  // probe them again.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "3");
}

TEST(Allocation, RegisteringLeavesAnExistingCounterAlone) {
  TempDir dir;
  // The config text can stay empty because register_contributor never reads it; it works on the
  // StoreConfig passed in.
  prepare_root(dir, "", "17");
  const core::UniqueFd root = core::open_root_dir(dir.path().native()).value();
  StoreConfig config;
  ASSERT_TRUE(register_contributor(root.get(), 0, config).has_value());
  EXPECT_EQ(config, (StoreConfig{1, 4}));
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "17");

  ASSERT_TRUE(register_contributor(root.get(), 4, config).has_value());
  // The count follows from the highest id alone: 5 contributors, although ids 1 to 3 were never
  // registered.
  EXPECT_EQ(config, (StoreConfig{5, 4}));
  EXPECT_EQ(read_file(dir.path() / ".meta" / "4"), "0");
}

// Both stores use contributor 0 and so share one counter file, but each is opened separately,
// which leaves the file lock to keep their numbers apart.
TEST(Allocation, TwoStoresOnOneRootNeverHandOutTheSameSid) {
  TempDir dir;
  auto notes = Store<Note>::open(dir.path().string());
  auto boxes = Store<Box>::open(dir.path().string());
  ASSERT_TRUE(notes.has_value() && boxes.has_value());
  constexpr int kEach = 150;
  std::vector<std::string> from_notes, from_boxes;
  {
    // The threads join at the end of the enclosing block, so both vectors are complete before they
    // are read.
    std::jthread a([&] {
      for (int i = 0; i < kEach; ++i) from_notes.push_back(set_new(*notes));
    });
    std::jthread b([&] {
      for (int i = 0; i < kEach; ++i) {
        Box box{.title = "b"};
        auto sid = boxes->set(box);
        from_boxes.push_back(sid ? *sid : sid.error().message());
      }
    });
  }
  std::set<std::string> all(from_notes.begin(), from_notes.end());
  all.insert(from_boxes.begin(), from_boxes.end());
  // A duplicate sid would make the set smaller than 300, and so would an error text returned more
  // than once.
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), "0001");
  // A final counter of 300 shows that no number was skipped either.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), std::to_string(2 * kEach));
}

// The sid text of a new note in a store opened for `id`, or the error text.
std::string set_new_as(const TempDir& dir, std::uint16_t id) {
  // Opens a new store on each call, so the counter may be raised on open and nothing is remembered
  // in memory from earlier calls.
  auto store = Store<Note>::open(dir.path().string(), id);
  if (!store) return store.error().message();
  return set_new(*store);
}

// Valid ids run from 0 to num_contributors - 1, and a root without a config accepts id 0 alone. Id
// 3 of 4 is the highest allowed and starts at 3 + 1 = 4.
TEST(Contributors, OpenRefusesAnIdNotBelowNumContributors) {
  struct Case {
    std::string config;
    std::uint16_t id;
    std::string result;
  };
  const Case cases[] = {
      {"", 0, "0001"},
      {"", 1,
       "invalid name: contributor id 1 is out of range: the store has num_contributors = 0 (ids 0 to 0); migrate the "
       "store for more devices first"},
      {"num_contributors = 4\nmin_length = 4\n", 3, "0004"},
      {"num_contributors = 4\nmin_length = 4\n", 4,
       "invalid name: contributor id 4 is out of range: the store has num_contributors = 4 (ids 0 to 3); migrate the "
       "store for more devices first"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty text here means that no config file is written at all, not that an empty one
    // exists.
    if (!c.config.empty()) write_file(dir.path() / ".meta" / "config", c.config);
    EXPECT_EQ(set_new_as(dir, c.id), c.result) << c.config << c.id;
  }
}

TEST(Contributors, OpenReadsAnExistingConfigWithoutRewritingIt) {
  TempDir dir;
  // The comment and the swapped key order would both be lost if the config were written out again
  // from its parsed values, so comparing the bytes reveals any rewrite.
  const std::string text = "# shared by two devices\nmin_length = 4\nnum_contributors = 4\n";
  write_file(dir.path() / ".meta" / "config", text);
  ASSERT_TRUE(Store<Note>::open(dir.path().string(), 2).has_value());
  ASSERT_TRUE(Store<Box>::open(dir.path().string(), 2).has_value());
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), text);

  // num_contributors 0 counts as 1 and stays as it is.
  TempDir zero;
  prepare_root(zero, "num_contributors = 0\nmin_length = 4\n", "0");
  // With stride 0 taken literally, every counter would give the same value; counting it as 1 keeps
  // the numbers advancing.
  EXPECT_EQ(set_new_as(zero, 0), "0001");
  EXPECT_EQ(read_file(zero.path() / ".meta" / "config"), "num_contributors = 0\nmin_length = 4\n");
}

// Contributor 1 of 2 gets 2 and then 4. Changing the stride from 2 to 4 under the open store would
// move it to another series of values, so allocation has to stop.
TEST(Contributors, AConfigChangedUnderAnOpenStoreStopsAllocation) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 2\nmin_length = 4\n", "0");
  auto store = Store<Note>::open(dir.path().string(), 1);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "0002");
  // A grown min_length (another device crossed into five characters) is
  // taken over.
  write_file(dir.path() / ".meta" / "config", "num_contributors = 2\nmin_length = 5\n");
  EXPECT_EQ(set_new(*store), "00004");
  write_file(dir.path() / ".meta" / "config", "num_contributors = 4\nmin_length = 5\n");
  EXPECT_EQ(set_new(*store),
            "invalid name: invalid config file: num_contributors changed from 2 to 4 while the store was open; no sid "
            "is allocated until the service is restarted");
  // Still 2, the number of sids handed out before: the refused allocation did not touch the
  // counter.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "1"), "2");
  write_file(dir.path() / ".meta" / "config", "");
  // An empty config is an error for a store that is already open, and it must not pass as a config
  // with default values.
  EXPECT_EQ(set_new(*store), "invalid name: invalid config file: the file is empty");
}

TEST(Contributors, ACounterPutBackNeverHandsOutASidAgain) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 4\nmin_length = 4\n", "0");
  {
    auto store = Store<Note>::open(dir.path().string(), 1);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(set_new(*store), "0002");
    EXPECT_EQ(set_new(*store), "0006");
    // A file-sync engine puts an older counter back, and the objects go.
    write_file(dir.path() / ".meta" / "1", "0");
    // With the objects gone, the directories no longer show 0002 and 0006 as taken, so only the
    // floor kept in memory can prevent their reuse. It is 2, giving 2 * 4 + 2 = 10, "000a".
    fs::remove_all(dir.path() / "note");
    EXPECT_EQ(set_new(*store), "000a");
    EXPECT_EQ(read_file(dir.path() / ".meta" / "1"), "3");
  }
  // On open the counter is raised past the sids of its class found below
  // the root: object files, conflict copies and per-topic directories. Other
  // classes do not count.
  write_file(dir.path() / ".meta" / "1", "0");
  // The first store is closed, and its floor with it, so the next open depends on the names found
  // here. Of the values of contributor 1, 000e is 14 and 000i is 18; 000z is 35, which is not 2
  // plus a multiple of 4.
  fs::create_directories(dir.path() / "audio" / "000e");
  write_file(dir.path() / "note" / "000i.sync-conflict-20240101-101010-ABCDEFG.qtoml", "Q:\n");
  write_file(dir.path() / "note" / "000z.qtoml", "Q:\n");
  fs::create_directories(dir.path() / ".stfolder" / "00zz");
  ASSERT_TRUE(Store<Note>::open(dir.path().string(), 1).has_value());
  // Raised past 18: (18 - 2) / 4 + 1 = 5, whose value would be 22.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "1"), "5");
}

TEST(Contributors, ANewDeviceStartsAboveEveryOtherCounter) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 4\nmin_length = 4\n", "0");
  write_file(dir.path() / ".meta" / "2", "10");            // handed out up to 3 + 9 * 4 = 39
  write_file(dir.path() / "note" / "0015.qtoml", "Q:\n");  // 41
  // Contributor 1 (values 2, 6, 10, ...) starts above 41.
  EXPECT_EQ(set_new_as(dir, 1), "0016");  // 42
  // An existing counter is only raised past its own class.
  write_file(dir.path() / ".meta" / "3", "0");
  // Neither 41 nor 42 belongs to the series 4, 8, 12 and so on, and contributor 2's counter is
  // ignored because this file already existed. The counter therefore stays at 0.
  EXPECT_EQ(set_new_as(dir, 3), "0004");
}

// Moves a root from stride 1 to stride 4. The highest number in use is 11, from the audio
// directory, so device 1 gets (11 - 2) / 4 + 1 = 3 and device 2 gets (11 - 3) / 4 + 1 = 3.
// Counters of ids not in the device list are removed.
TEST(Migration, SetsEachDevicesCounterAboveEverySidInUse) {
  TempDir dir;
  prepare_root(dir, "num_contributors = 1\nmin_length = 4\n", "8");  // handed out up to 8
  write_file(dir.path() / "topic" / "0005.qtoml", "Q:\n");
  fs::create_directories(dir.path() / "audio" / "000b");  // 11, a topic deleted on another device
  write_file(dir.path() / ".meta" / "7", "0");
  const std::uint16_t devices[] = {2, 1};
  auto migrated = migrate_contributors(dir.path(), 4, devices);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  EXPECT_EQ(migrated->highest, 11u);
  // The result is in id order although the devices were given as 2, 1.
  EXPECT_EQ(migrated->counters, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{1, 3}, {2, 3}}));
  EXPECT_EQ(migrated->removed, (std::vector<std::uint16_t>{0, 7}));
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 4\nmin_length = 4\n");
  EXPECT_FALSE(fs::exists(dir.path() / ".meta" / "0"));
  EXPECT_EQ(set_new_as(dir, 1), "000e");  // 14
  EXPECT_EQ(set_new_as(dir, 2), "000f");  // 15
  EXPECT_EQ(set_new_as(dir, 2), "000j");  // 19
  // A device added later starts above the others' counters and every sid
  // in use (up to 19).
  EXPECT_EQ(set_new_as(dir, 0), "000l");  // 21

  // Migrating again (to another stride) starts from the counters as they
  // are under the stride they were written with.
  const std::uint16_t three[] = {0, 1, 2};
  auto again = migrate_contributors(dir.path(), 8, three);
  ASSERT_TRUE(again.has_value());
  // Counter 0 is now 6, which under the old stride 4 means 5 * 4 + 1 = 21. Read with the new
  // stride 8 it would wrongly mean 41.
  EXPECT_EQ(again->highest, 21u);

  struct Case {
    std::uint16_t contributors;
    std::vector<std::uint16_t> devices;
    std::string message;
  };
  const Case failures[] = {
      {0, {0}, "invalid name: the number of contributors must be 1 to 999"},
      {1000, {0}, "invalid name: the number of contributors must be 1 to 999"},
      {4, {}, "invalid name: no device id given"},
      {4, {1, 4}, "invalid name: device id 4 is not below the number of contributors 4"},
  };
  for (const auto& c : failures) {
    auto failed = migrate_contributors(dir.path(), c.contributors, c.devices);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST(StoreConfigText, RoundTripsAndNamesWhatIsMissing) {
  EXPECT_EQ(config_text({1, 4}), "num_contributors = 1\nmin_length = 4\n");
  // Key order does not matter, and the unknown key is ignored.
  EXPECT_EQ(parse_config("min_length = 5\nnum_contributors = 2\nother = 'x'\n").value(), (StoreConfig{2, 5}));
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"num_contributors = 1\n", "missing field `min_length`"},
      {"  \n", "missing field `num_contributors`"},
      {"num_contributors = 70000\nmin_length = 4\n", "invalid value for field `num_contributors`: 70000, expected u16"},
      {"num_contributors = 1\nmin_length = \"4\"\n", "invalid type for field `min_length`: expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.text).error(), c.message) << c.text;
  // Malformed TOML only has to fail; the wording of the reader's message is not fixed here.
  EXPECT_FALSE(parse_config("num_contributors = = 1").has_value());
}

}  // namespace
}  // namespace quarn
