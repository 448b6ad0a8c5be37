/*
 * Checks how a Catalog read from JSON arrays in memory resolves typed names and walks its tree; no
 * service is asked. folder() and topic() make the records, sample() reads them into one fixed
 * tree, and each test builds that tree anew. It holds two folders with one path, a folder and a
 * topic with one path, and a topic filed where no folder exists. The expected sids, names and
 * counts follow from it, so a record added to sample() can change several tests.
 */
#include "zorvctl/internal/catalog.hpp"

#include <gtest/gtest.h>

namespace zorvctl::internal {
namespace {

using nlohmann::json;

json folder(std::string sid, std::string name, std::string parent) {
  return {{"sid", sid}, {"name", name}, {"parent_path", parent}, {"created_at", 1}, {"updated_at", 1}};
}
// `audio` is how many copies of the one recording the topic holds. They share a file name, so just
// their number can be tested; 0 gives an empty array.
json topic(std::string sid, std::string name, std::string parent, int audio = 0) {
  const json recording = {{"filename", "a.wav"}, {"format", "wav"}, {"size", 10}, {"created_at", 1}};
  return {{"sid", sid},
          {"name", name},
          {"parent_path", parent},
          {"content", ""},
          {"audio_files", json(std::vector<json>(audio, recording))},
          {"transforms", json::array()},
          {"created_at", 1},
          {"updated_at", 1}};
}

// value() throws when the arrays cannot be read, so a malformed record here fails the tests
// instead of giving them an empty catalog.
Catalog sample() {
  return Catalog::read(json::array({folder("0001", "Work", ""), folder("0002", "Meetings", "Work"),
                                    folder("0003", "Twin", ""), folder("0004", "Twin", ""),
                                    folder("0005", "Deep", "Work/Meetings"), folder("0006", "Same", "")}),
                       json::array({topic("0007", "Standup", "Work/Meetings", 2), topic("0008", "Idea", "Work"),
                                    topic("0009", "Same", ""), topic("000a", "Lost", "Work/Gone"),
                                    topic("000b", "Note", "Work/Meetings/Deep", 1)}))
      .value();
}

TEST(Catalog, ResolvesPathsAndSids) {
  const Catalog catalog = sample();
  struct Case {
    std::string typed;
    Want want;
    Kind kind;
    std::string sid;
  };
  // The two Same rows type one path; the wanted kind alone decides between topic 0009 and folder
  // 0006.
  const Case cases[] = {
      {"Work/Meetings/Standup", Want::Topic, Kind::Topic, "0007"},
      {"/Work/Meetings/", Want::Any, Kind::Folder, "0002"},
      {"Work", Want::Folder, Kind::Folder, "0001"},
      {"", Want::Folder, Kind::Root, ""},
      {"/", Want::Any, Kind::Root, ""},
      {"@0007", Want::Any, Kind::Topic, "0007"},
      {"@0002", Want::Folder, Kind::Folder, "0002"},
      {"Same", Want::Topic, Kind::Topic, "0009"},
      {"Same", Want::Folder, Kind::Folder, "0006"},
  };
  for (const Case& c : cases) {
    auto entry = catalog.resolve(c.typed, c.want);
    ASSERT_TRUE(entry.has_value()) << c.typed << ": " << entry.error().message();
    EXPECT_EQ(entry->kind, c.kind) << c.typed;
    EXPECT_EQ(entry->sid(), c.sid) << c.typed;
  }
}

TEST(Catalog, RefusesWhatNamesNothingOrTooMuch) {
  const Catalog catalog = sample();
  struct Case {
    std::string typed;
    Want want;
    Exit exit;
    std::string message;
  };
  // Twin is ambiguous between two folders, Same between a folder and a topic when either will do.
  // Both are usage errors, unlike a name that finds nothing.
  const Case cases[] = {
      {"Work/Nothing", Want::Any, Exit::NotFound, "no folder or topic at Work/Nothing"},
      {"Work", Want::Topic, Exit::NotFound, "no topic at Work"},
      {"@0007", Want::Folder, Exit::NotFound, "no folder with sid 0007"},
      {"", Want::Topic, Exit::Usage, "the root is a folder, not a topic"},
      {"Twin", Want::Any, Exit::Usage, "Twin names 2 entries (folder @0003, folder @0004); name one by its sid"},
      {"Same", Want::Any, Exit::Usage, "Same names 2 entries (folder @0006, topic @0009); name one by its sid"},
  };
  for (const Case& c : cases) {
    auto entry = catalog.resolve(c.typed, c.want);
    ASSERT_FALSE(entry.has_value()) << c.typed;
    EXPECT_EQ(entry.error().exit, c.exit) << c.typed;
    EXPECT_EQ(entry.error().message(), c.message) << c.typed;
  }
}

TEST(Catalog, ListsChildrenSortedAndCountsASubtreeLikeTheService) {
  const Catalog catalog = sample();
  std::vector<std::string> names;
  for (const Entry& e : catalog.subfolders("")) names.push_back(e.name() + "@" + e.sid());
  // The Twins have equal names, so their sids decide the order.
  EXPECT_EQ(names, (std::vector<std::string>{"Same@0006", "Twin@0003", "Twin@0004", "Work@0001"}));
  const Catalog::Subtree work = catalog.subtree("Work");
  EXPECT_EQ(work.folders.size(), 2u);  // Meetings, Deep
  EXPECT_EQ(work.topics.size(), 3u);   // Idea, Standup, Note — not Lost, whose folder does not exist
  // Two from Standup and one from Note; Idea has none.
  EXPECT_EQ(work.audio_files, 3u);
  // Lost is filed at Work/Gone, which no folder has: shown as a missing folder.
  const std::vector<Entry> missing = catalog.missing_in("Work");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].kind, Kind::Missing);
  EXPECT_EQ(missing[0].path, "Work/Gone");
  EXPECT_EQ(missing[0].name(), "Gone");
  // Work/Gone lies below Work, so it is not a missing folder of the root.
  EXPECT_TRUE(catalog.missing_in("").empty());
}

}  // namespace
}  // namespace zorvctl::internal
