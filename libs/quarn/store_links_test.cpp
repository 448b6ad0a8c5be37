// The store root as a hostile local user may rearrange it: a symbolic link
// in place of a type directory, of .meta or one of its files, or of an
// object file, each pointing outside the root. Nothing outside is ever
// read, written, renamed or removed.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarn/record_index.hpp"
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

constexpr std::string_view kBoxText = "Q:\nsid = \"0001\"\nsize = 0\ntitle = \"outside\"\n";

// <scratch>/data is the store root; <scratch>/outside holds an object file,
// a counter-like file and a config-like file that must survive.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside() / "0001.qtoml", kBoxText);
    write_file(outside() / "0", "41");
    write_file(outside() / "config", "num_contributors = 1\nmin_length = 4\n");
    before_ = snapshot();
    open_boxes();
  }
  void TearDown() override { EXPECT_EQ(snapshot(), before_); }

  fs::path root() const { return scratch_.path() / "data"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  void open_boxes() {
    auto opened = Store<Box>::open(root().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    boxes_.emplace(std::move(*opened));
  }
  // Puts a link to `target` at `relative` below the root.
  void plant(const fs::path& relative, const fs::path& target) {
    fs::create_directories(root() / relative.parent_path());
    fs::remove_all(root() / relative);
    fs::create_symlink(target, root() / relative);
  }
  std::string set_error(Box box) {
    auto sid = boxes_->set(box);
    return sid ? "saved as " + *sid : sid.error().message();
  }
  // Every entry outside with its bytes and modification time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(outside())) {
      const auto stamp = fs::last_write_time(entry.path()).time_since_epoch().count();
      entries[entry.path().filename()] = read_file(entry.path()) + "@" + std::to_string(stamp);
    }
    return entries;
  }

  TempDir scratch_;
  std::map<std::string, std::string> before_;
  std::optional<Store<Box>> boxes_;
};

TEST_F(PlantedLinks, ALinkInPlaceOfTheTypeDirectoryHoldsNothingAndTakesNothing) {
  plant("folder", outside());
  EXPECT_EQ(boxes_->get("0001").error().message(), "object not found: 0001");
  EXPECT_FALSE(boxes_->exists("0001"));
  EXPECT_TRUE(boxes_->list().empty());
  EXPECT_TRUE(boxes_->remove("0001").value());
  EXPECT_EQ(set_error(Box{.sid = parse_sid("0001").value(), .title = "x"}), "io error: folder is a symbolic link");
  EXPECT_EQ(set_error(Box{.title = "new"}), "io error: folder is a symbolic link");
  std::vector<Box> batch{Box{.sid = parse_sid("0002").value(), .title = "y"}};
  EXPECT_EQ(boxes_->set_many(batch).error().message(), "io error: folder is a symbolic link");
  RecordIndex<std::string> index(
      boxes_->dir(), [](std::string_view, std::string_view text) { return std::optional<std::string>(text); });
  EXPECT_TRUE(index.entries().empty());
  EXPECT_TRUE(fs::is_symlink(root() / "folder"));
}

TEST_F(PlantedLinks, ALinkInPlaceOfTheCounterOrConfigFailsAllocationAndOpening) {
  plant(".meta/0", outside() / "0");
  EXPECT_EQ(set_error(Box{.title = "new"}), "io error: .meta/0 is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(root() / ".meta" / "0"));

  struct Case {
    fs::path relative;
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {".meta/0", outside() / "0", "io error: .meta/0 is a symbolic link"},
      {".meta/config", outside() / "config", "io error: .meta/config is a symbolic link"},
      {".meta", outside(), "io error: .meta is a symbolic link"},
  };
  for (const Case& c : cases) {
    plant(c.relative, c.target);
    auto opened = Store<Box>::open(root().string());
    ASSERT_FALSE(opened.has_value()) << c.relative;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST_F(PlantedLinks, ALinkInPlaceOfAnObjectFileIsForeign) {
  Box mine{.title = "mine"};
  ASSERT_EQ(boxes_->set(mine).value(), "0001");
  plant("folder/0002.qtoml", outside() / "0001.qtoml");
  EXPECT_EQ(boxes_->get("0002").error().message(), "object not found: 0002");
  EXPECT_FALSE(boxes_->exists("0002"));
  EXPECT_EQ(boxes_->list(), std::vector<std::string>{"0001"});
  RecordIndex<std::string> index(
      boxes_->dir(), [](std::string_view sid, std::string_view) { return std::optional<std::string>(sid); });
  ASSERT_EQ(index.entries().size(), 1u);
  EXPECT_EQ(*index.entries().front(), "0001");

  // A write refuses it; a batch writes the records before it.
  EXPECT_EQ(set_error(Box{.sid = parse_sid("0002").value(), .title = "x"}),
            "io error: folder/0002.qtoml is a symbolic link");
  std::vector<Box> batch{Box{.sid = parse_sid("0003").value(), .title = "before"},
                         Box{.sid = parse_sid("0002").value(), .title = "x"}};
  EXPECT_EQ(boxes_->set_many(batch).error().message(), "io error: folder/0002.qtoml is a symbolic link");
  EXPECT_EQ(boxes_->get("0003")->title, "before");
  // The allocation does not hand out the number of the link either.
  EXPECT_EQ(set_error(Box{.title = "new"}), "saved as 0004");

  // Removing the object removes the link, never what it points to.
  EXPECT_TRUE(boxes_->remove("0002").value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "folder" / "0002.qtoml")));
}

}  // namespace
}  // namespace quarn
