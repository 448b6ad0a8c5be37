/*
 * Tests the conflict copy functions in two parts: the name check alone, on a table of accepted and
 * refused names, and then the directory operations on real files in a temporary directory. The
 * second test runs as one sequence, in which each step relies on the files left by the step
 * before.
 */
#include "quarn/conflict_copies.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace quarn {
namespace {

using core::testing::TempDir;
using core::testing::write_file;

TEST(ConflictCopies, RecognisesTheNamesOfBothEngines) {
  struct Case {
    std::string name;
    std::optional<std::string_view> sid;
  };
  // Most refused names break one part of an accepted one, such as a date of seven digits or a
  // missing ")". "ABCD" and "Notes" are followed by a well-formed ending, so only parse_sid can
  // turn them down.
  const Case cases[] = {
      {"0001.sync-conflict-20240131-235959-ABCD234.qtoml", "0001"},
      {"00abc.sync-conflict-20240131-235959-Z7Z7Z7Z.qtoml", "00abc"},
      {"0001 (conflict_on_2026-12-16).qtoml", "0001"},
      {"0001 (conflict on 2026-12-16 #2).qtoml", "0001"},
      {"0001.qtoml", std::nullopt},
      {"0001.qtoml.tmp", std::nullopt},
      {".tmp.123.4", std::nullopt},
      {"0001.sync-conflict-20240131-235959-abcd234.qtoml", std::nullopt},  // device ids are upper case
      {"0001.sync-conflict-2024013-235959-ABCD234.qtoml", std::nullopt},
      {"0001.sync-conflict-20240131-235959-ABCD234.md", std::nullopt},
      {"ABCD.sync-conflict-20240131-235959-ABCD234.qtoml", std::nullopt},
      {"0001 (copy).qtoml", std::nullopt},
      {"0001 (conflict.qtoml", std::nullopt},
      {"Notes (conflict).qtoml", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sid_of_conflict_copy(c.name), c.sid) << c.name;
}

TEST(ConflictCopies, ListsReadsAndRemovesThem) {
  TempDir dir;
  write_file(dir.path() / "topic" / "0001.qtoml", "Q:\n");
  write_file(dir.path() / "topic" / "0001 (conflict_on_2026-12-16).qtoml", "Q:\nb\n");
  write_file(dir.path() / "topic" / "0001.sync-conflict-20240131-235959-ABCD234.qtoml", "Q:\na\n");
  const ObjectDir topics = ObjectDir::open(dir.path(), "topic").value();
  // The order is that of the sort: a space (0x20) comes before a dot (0x2E). The plain object
  // 0001.qtoml must not appear.
  const std::vector<std::string> expected{"0001 (conflict_on_2026-12-16).qtoml",
                                          "0001.sync-conflict-20240131-235959-ABCD234.qtoml"};
  EXPECT_EQ(list_conflict_copies(topics), expected);
  EXPECT_EQ(read_conflict_copy(topics, expected[1]).value(), "Q:\na\n");
  ASSERT_TRUE(remove_conflict_copy(topics, expected[1]).has_value());
  // The repeated call finds no file and must still succeed.
  ASSERT_TRUE(remove_conflict_copy(topics, expected[1]).has_value());
  EXPECT_EQ(list_conflict_copies(topics), std::vector<std::string>{expected[0]});
  // No directory "folder" was created, so this covers the empty result for a missing one.
  EXPECT_TRUE(list_conflict_copies(ObjectDir::open(dir.path(), "folder").value()).empty());
}

}  // namespace
}  // namespace quarn
