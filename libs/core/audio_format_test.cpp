/*
 * Feeds sample headers and file names to the two lookups and compares the format each one names,
 * including inputs that must give none.
 */
#include "core/audio_format.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::string_literals;

TEST(AudioFormat, TheFirstBytesNameTheContainer) {
  struct Case {
    std::string head;
    std::optional<std::string> format;
  };
  // The s suffix keeps the zero bytes inside the literals, where a plain C string would end at the
  // first one. The "ftyp" cases are split in two because the f would otherwise be read as another
  // digit of the hex escape before it.
  const Case cases[] = {
      {"RIFF\x24\x08\0\0WAVEfmt "s, "wav"},
      {"RIFF\x24\x08\0\0AVI LIST"s, std::nullopt},  // RIFF that is not a WAVE
      {"OggS\0\x02\0\0\0\0\0\0\0\0"s, "ogg"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, "webm"},
      {"\0\0\0\x20"
       "ftypM4A \0\0\0\0"s,
       "m4a"},
      {"\0\0\0\x1c"
       "ftypisom\0\0\x02\0"s,
       "m4a"},
      {"ID3\x04\0\0\0\0\0\x23"s, "mp3"},
      {"\xff\xfb\x90\x64"s, "mp3"},         // MPEG-1 layer III
      {"\xff\xf3\x48\xc4"s, "mp3"},         // MPEG-2 layer III
      {"\xff\xf1\x50\x80"s, "aac"},         // ADTS
      {"\xff\xe9\x50\x80"s, std::nullopt},  // a reserved version
      {"fLaC\0\0\0\x22"s, "flac"},
      {"%PDF-1.7\n%"s, std::nullopt},
      {"# a note\n\nnot audio"s, std::nullopt},
      {"RIFF"s, std::nullopt},  // too short to say
      {""s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_audio_format(c.head), c.format) << c.head;
}

// Covers upper case, the aliases opus and mp4, an unknown extension and a name without a dot.
TEST(AudioFormat, ExtensionsSuggestAFormatOnlyWhenKnown) {
  EXPECT_EQ(audio_format_of_name("take.WAV"), "wav");
  EXPECT_EQ(audio_format_of_name("take.opus"), "ogg");
  EXPECT_EQ(audio_format_of_name("take.mp4"), "m4a");
  EXPECT_EQ(audio_format_of_name("take.flac"), "flac");
  EXPECT_EQ(audio_format_of_name("take.raw"), std::nullopt);
  EXPECT_EQ(audio_format_of_name("take"), std::nullopt);
}

}  // namespace
}  // namespace core
