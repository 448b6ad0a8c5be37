/*
 * Checks sid allocation against real files in temporary directories, mostly through Store and in
 * two tests by direct calls. A typical test plants a counter or configuration, asks for new sids,
 * and compares both the sids and the text left on disk, because that text is what later
 * allocations start from. Other tests cover registration, two stores sharing one root from two
 * threads, and the text form of the configuration.
 */
#include "quarn/allocation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/beneath.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/store_record.hpp"
#include "quarn/store.hpp"

namespace quarn {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using testing::Box;
using testing::Note;

// A root whose .meta holds the given config and counter texts.
void prepare_root(const TempDir& dir, std::string_view config, std::string_view counter) {
  write_file(dir.path() / ".meta" / "config", config);
  write_file(dir.path() / ".meta" / "0", counter);
}

// The sid text of a new note, or the error text.
std::string set_new(const Store<Note>& store) {
  // Success and failure both come back as a string, so a single comparison covers either outcome.
  Note note{.title = "t"};
  auto sid = store.set(note);
  return sid ? *sid : sid.error().message();
}

TEST(Allocation, ReadsTheCounterFileAndWritesItBackOneHigher) {
  struct Case {
    std::string counter;
    std::string result;
    std::string counter_after;
  };
  // In the failing rows the counter text must come back unchanged. Sids are in base 36: " 41\n"
  // gives value 42 = 1 * 36 + 6, hence "0016".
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
    // Written after the store is open, so the value is picked up by the allocation itself, which
    // reads the file each time.
    write_file(dir.path() / ".meta" / "0", c.counter);
    EXPECT_EQ(set_new(*store), c.result) << c.counter;
    EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), c.counter_after) << c.counter;
  }
}

TEST(Allocation, GrowsFromFourToFiveCharactersAndNeverBack) {
  TempDir dir;
  // The counter sits just below the edge: 1679614 + 1 = 1679615 is 36^4 - 1, or "zzzz", and the
  // next value, 1679616, needs a fifth character. The configuration must change only with the
  // second sid.
  prepare_root(dir, "num_contributors = 1\nmin_length = 4\n", "1679614");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "zzzz");
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 4\n");
  EXPECT_EQ(set_new(*store), "10000");
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 5\n");

  // A small counter (say, restored from a backup) still gives long sids,
  // in this store and in one opened afterwards.
  write_file(dir.path() / ".meta" / "0", "5");
  // Counter 5 gives value 6, padded to the raised length of five.
  EXPECT_EQ(set_new(*store), "00006");
  // A second store has its own copy of the configuration, so its five characters show that the
  // raised minimum was read from the file.
  auto reopened = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(set_new(*reopened), "00007");
}

TEST(Allocation, StartsAtTheConfiguredMinimumLength) {
  TempDir dir;
  // Value 1 would fit in one character; the other five come from the configured minimum alone.
  prepare_root(dir, "num_contributors = 1\nmin_length = 6\n", "0");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "000001");
}

TEST(Allocation, StopsAtTheSixCharacterCapacityWithoutConsumingANumber) {
  TempDir dir;
  // 36^6 is 2176782336, the first value that no longer fits six characters. This counter gives
  // 2176782335, the last one that does.
  prepare_root(dir, "num_contributors = 1\nmin_length = 4\n", "2176782334");
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(set_new(*store), "zzzzzz");
  EXPECT_EQ(set_new(*store), "invalid name: global id overflow: value 2176782336 exceeds 6-char capacity");
  // Only the successful call moved the counter; the refused one left it where it was.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "2176782335");
  // The minimum goes from 4 to 6 in one step, following the length the sid needed.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "config"), "num_contributors = 1\nmin_length = 6\n");
}

TEST(Allocation, StridesByTheNumberOfContributors) {
  TempDir dir;
  // With three contributors, id 0 gets 0 * 3 + 1 = 1, then 1 * 3 + 1 = 4, then 7. The counter
  // holds how many numbers were taken, 3, and not the last value.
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
  // allocate opens the counter file before it checks the id, so the directory has to exist for the
  // test to reach the id error.
  std::filesystem::create_directories(dir.path() / ".meta");
  const core::UniqueFd root = core::open_root_dir(dir.path().native()).value();
  auto sid = allocate(root.get(), 999, slot);
  ASSERT_FALSE(sid.has_value());
  EXPECT_EQ(sid.error().message(), "contributor id 999 exceeds maximum 998");
  // The store's form of the same error carries the extra prefix "invalid name: ".
  EXPECT_EQ(store_error_from_allocation(sid.error()).message(),
            "invalid name: contributor id 999 exceeds maximum 998");
  StoreConfig config;
  EXPECT_EQ(register_contributor(root.get(), 999, config).error().message(),
            "contributor id 999 exceeds maximum 998");
}

TEST(Allocation, SkipsNumbersWhoseObjectFileExistsUnderAnyType) {
  TempDir dir;
  auto notes = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(notes.has_value());
  // The counter was lost: objects 0001 and 0002 exist, the counter says 0.
  write_file(dir.path() / "topic" / "0001.qtoml", "Q:\n");
  write_file(dir.path() / "folder" / "0002.qtoml", "Q:\n");
  EXPECT_EQ(set_new(*notes), "0003");
  // The skipped numbers are consumed as well, so the counter goes from 0 to 3 for one new sid.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "3");
}

TEST(Allocation, RegisteringLeavesAnExistingCounterAlone) {
  TempDir dir;
  prepare_root(dir, "", "17");
  const core::UniqueFd root = core::open_root_dir(dir.path().native()).value();
  // Starts from the defaults {0, 4}, so registering id 0 raises only the number of contributors.
  StoreConfig config;
  ASSERT_TRUE(register_contributor(root.get(), 0, config).has_value());
  EXPECT_EQ(config, (StoreConfig{1, 4}));
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), "17");

  // Id 4 has no counter yet: its file is created with "0", and the count jumps to 5 though ids 1
  // to 3 are absent.
  ASSERT_TRUE(register_contributor(root.get(), 4, config).has_value());
  EXPECT_EQ(config, (StoreConfig{5, 4}));
  EXPECT_EQ(read_file(dir.path() / ".meta" / "4"), "0");
}

TEST(Allocation, TwoStoresOnOneRootNeverHandOutTheSameSid) {
  TempDir dir;
  // Each store is opened separately, and both draw on the same counter file, so its lock is what
  // keeps their numbers apart.
  auto notes = Store<Note>::open(dir.path().string());
  auto boxes = Store<Box>::open(dir.path().string());
  ASSERT_TRUE(notes.has_value() && boxes.has_value());
  constexpr int kEach = 150;
  std::vector<std::string> from_notes, from_boxes;
  {
    // Each thread fills a vector of its own. The jthreads join at the end of this block, so both
    // vectors are complete before they are read below.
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
  // A sid given out twice would collapse in the set and leave fewer than 300 entries.
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), "0001");
  // With a stride of 1 and no object files beforehand, 300 sids leave the counter at exactly 300,
  // so no number was skipped either.
  EXPECT_EQ(read_file(dir.path() / ".meta" / "0"), std::to_string(2 * kEach));
}

TEST(StoreConfigText, RoundTripsAndNamesWhatIsMissing) {
  EXPECT_EQ(config_text({1, 4}), "num_contributors = 1\nmin_length = 4\n");
  // The keys come in the reverse order with an unknown one added; neither may matter.
  EXPECT_EQ(parse_config("min_length = 5\nnum_contributors = 2\nother = 'x'\n").value(), (StoreConfig{2, 5}));
  struct Case {
    std::string text;
    std::string message;
  };
  // The rows cover a missing key, a blank text (which reports num_contributors first), 70000 where
  // 16 bits end at 65535, and a string in place of a number.
  const Case cases[] = {
      {"num_contributors = 1\n", "missing field `min_length`"},
      {"  \n", "missing field `num_contributors`"},
      {"num_contributors = 70000\nmin_length = 4\n",
       "invalid value for field `num_contributors`: 70000, expected u16"},
      {"num_contributors = 1\nmin_length = \"4\"\n", "invalid type for field `min_length`: expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.text).error(), c.message) << c.text;
  // Only the failure is checked for broken syntax, not the wording of its message.
  EXPECT_FALSE(parse_config("num_contributors = = 1").has_value());
}

}  // namespace
}  // namespace quarn
