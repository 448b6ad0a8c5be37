/*
 * Checks the helpers that derive audio names, refuse names that would leave their directory, and
 * empty a directory of its files. The name rules run as tables of inputs and expected results,
 * with no disk access. The removal runs on a real tree in a temporary directory, with links that
 * lead out of the emptied directory.
 */
#include "zorv_voice/internal/topic_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorv_voice::internal {
namespace {

TEST(AudioNames, BaseNameDropsOneLowerCaseExtension) {
  const struct {
    const char* name;
    const char* base;
    // Empty when the name ends in neither .wav nor .ogg in lower case; the base is then the whole
    // name.
    std::optional<std::string> sibling;
  } cases[] = {
      {"take1.wav", "take1", "take1.ogg"},
      {"take1.ogg", "take1", "take1.wav"},
      {"take1.WAV", "take1.WAV", std::nullopt},
      {".wav", "", ".ogg"},
      {"wav", "wav", std::nullopt},
      {"a.ogg.wav", "a.ogg", "a.ogg.ogg"},
      {"take1.mp3", "take1.mp3", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_base_name(c.name), c.base) << c.name;
    EXPECT_EQ(audio_sibling_name(c.name), c.sibling) << c.name;
  }
}

TEST(AudioNames, PlainFileNamesStayInTheirDirectory) {
  const struct {
    // A std::string keeps the bytes after an embedded NUL; a C string would end at "a".
    std::string name;
    bool plain;
  } cases[] = {
      {"take1.wav", true}, {"..wav", true},     {"...", true},         {"", false},    {".", false},
      {"..", false},       {"../x.wav", false}, {"/tmp/x.wav", false}, {"a/b", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
  }
}

TEST(TopicFiles, RemoveRegularFilesKeepsSubdirectoriesAndLinkTargets) {
  const core::testing::TempDir scratch;
  const std::filesystem::path& base = scratch.path();
  const std::filesystem::path dir = base / "audio";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.wav") << "a";
  std::ofstream(dir / "sub" / "kept.wav") << "k";
  std::ofstream(base / "outside.wav") << "o";
  std::filesystem::create_symlink(base / "outside.wav", dir / "link.wav");
  // Points at the parent of dir, so a removal that descended through it would reach outside.wav.
  std::filesystem::create_directory_symlink(base, dir / "dirlink");

  remove_regular_files(core::open_root_dir(dir.native()).value().get());

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  // Directory iteration has no specified order.
  std::sort(left.begin(), left.end());
  // link.wav itself is gone, though its target stays; the link to a directory is kept.
  EXPECT_EQ(left, (std::vector<std::string>{"dirlink", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "kept.wav"));
  EXPECT_TRUE(std::filesystem::exists(base / "outside.wav"));
  remove_regular_files(-1);  // no directory: nothing happens
}

}  // namespace
}  // namespace zorv_voice::internal
