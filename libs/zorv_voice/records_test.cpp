/*
 * Pins down the exact text of records in both formats. The TOML tests write a record, compare it
 * with a literal, read it back and compare again; they also cover defaults, other layouts, error
 * messages and numbers too large to write. The JSON tests fix key order and the form of empty
 * lists. The last part defines small records with deliberately faulty descriptions and checks that
 * the compile-time conditions on descriptions turn them down. Most topic tests start from
 * shopping_list() and change a few members.
 */
#include "zorv_voice/records.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace zorv_voice {
namespace {

// The record that kShoppingListText spells out. The two have to change together, since several
// tests compare one with the other.
Topic shopping_list() {
  Topic topic = new_topic("Shopping list", "Home/Errands");
  // The first number is the value and the second the width of the text, so this sid is written as
  // 0001.
  topic.sid = quarn::Sid{1, 4};
  topic.created_at = 1767225600;
  topic.updated_at = 1767225660;
  topic.content = "Milk\nEggs";
  topic.audio_files = {{"take1.wav", "wav", 48000, 1767225600}};
  return topic;
}

// Plain keys are sorted, but the audio_files sections come last although that name sorts first: in
// TOML, a key after a [[...]] header would belong to that entry. The empty transforms list needs
// no section, so it stays among the plain keys as []. Content with a line break takes the
// triple-quoted form.
constexpr std::string_view kShoppingListText =
    "Q:\n"
    "content = \"\"\"Milk\n"
    "Eggs\"\"\"\n"
    "created_at = 1767225600\n"
    "name = \"Shopping list\"\n"
    "parent_path = \"Home/Errands\"\n"
    "sid = \"0001\"\n"
    "transforms = []\n"
    "updated_at = 1767225660\n"
    "\n"
    "[[audio_files]]\n"
    "created_at = 1767225600\n"
    "filename = \"take1.wav\"\n"
    "format = \"wav\"\n"
    "size = 48000\n";

template <class R>
std::string read_error(std::string_view text) {
  auto record = qtoml::from_qtoml<R>(text);
  // A text that reads without error yields "(read)", so a case that should have failed shows up as
  // a plain mismatch.
  return record ? "(read)" : record.error().message();
}

TEST(TopicText, IsWrittenInTheCanonicalLayout) {
  EXPECT_EQ(qtoml::to_qtoml(shopping_list()), kShoppingListText);
  auto read = qtoml::from_qtoml<Topic>(kShoppingListText);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, shopping_list());
}

TEST(TopicText, EveryEntryGetsItsOwnSectionAndTheTextReadsBackUnchanged) {
  Topic topic = shopping_list();
  // Same value, one digit wider: the text becomes 00001, and the width has to survive reading back
  // for the records to compare equal.
  topic.sid = quarn::Sid{1, 5};
  topic.name = "a\"b\\c";
  // The content begins with a newline on purpose. TOML drops a newline directly after the opening
  // quotes, so the expected text has two: one to be dropped and one that is content. The three
  // quotes, the backslash and the control byte need escapes even in the multi-line form.
  topic.content = "\n\"\"\" and \\ \x1b end\n";
  topic.audio_files.push_back({"take2.ogg", "ogg", 0, 0});
  // With an entry in it, transforms moves from an inline [] to a section of its own, behind those
  // of audio_files.
  topic.transforms.push_back({"summary", "summary.md", 120, 1767225700});
  auto text = qtoml::to_qtoml(topic);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "Q:\n"
            "content = \"\"\"\n\n\\\"\\\"\\\" and \\\\ \\u001B end\n\"\"\"\n"
            "created_at = 1767225600\n"
            "name = \"a\\\"b\\\\c\"\n"
            "parent_path = \"Home/Errands\"\n"
            "sid = \"00001\"\n"
            "updated_at = 1767225660\n"
            "\n[[audio_files]]\ncreated_at = 1767225600\nfilename = \"take1.wav\"\nformat = \"wav\"\nsize = 48000\n"
            "\n[[audio_files]]\ncreated_at = 0\nfilename = \"take2.ogg\"\nformat = \"ogg\"\nsize = 0\n"
            "\n[[transforms]]\ncreated_at = 1767225700\nfilename = \"summary.md\"\nsize = 120\nstyle = \"summary\"\n");
  auto read = qtoml::from_qtoml<Topic>(*text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, topic);
  // Writing what was read gives the same bytes, so loading and saving an unchanged record does not
  // alter its text.
  EXPECT_EQ(qtoml::to_qtoml(*read), *text);
}

TEST(TopicText, MissingOptionalKeysTakeDefaultsAndAllKeysAreWrittenBack) {
  // Only the three required keys are given; sid, both timestamps and both lists are left out.
  auto read = qtoml::from_qtoml<Topic>("Q:\nname = \"n\"\nparent_path = \"\"\ncontent = \"\"\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, new_topic("n", ""));
  EXPECT_EQ(quarn::to_text(read->sid), "0000");
  // With both lists empty there are no sections, so audio_files takes its sorted place as the
  // first key.
  EXPECT_EQ(qtoml::to_qtoml(*read),
            "Q:\naudio_files = []\ncontent = \"\"\ncreated_at = 0\nname = \"n\"\nparent_path = \"\"\n"
            "sid = \"0000\"\ntransforms = []\nupdated_at = 0\n");
}

TEST(TopicText, OtherValidTomlLayoutsReadToTheSameRecord) {
  // The first text varies the syntax: reversed keys, single-quoted strings and an inline array of
  // tables. The second adds unknown items at three levels: a key, a key inside an entry and a
  // whole table.
  const std::vector<std::string> texts = {
      "Q:\nupdated_at = 1767225660\nsid = '0001'\nparent_path = 'Home/Errands'\nname = 'Shopping list'\n"
      "created_at = 1767225600\ncontent = '''Milk\nEggs'''\n"
      "audio_files = [{ size = 48000, format = 'wav', filename = 'take1.wav', created_at = 1767225600 }]\n",
      "Q:\n# extra keys are dropped\ntags = [\"x\"]\nsid = \"0001\"\ncreated_at = 1767225600\n"
      "updated_at = 1767225660\nname = \"Shopping list\"\nparent_path = \"Home/Errands\"\n"
      "content = \"Milk\\nEggs\"\ntransforms = []\n[[audio_files]]\nfilename = \"take1.wav\"\nformat = \"wav\"\n"
      "size = 48000\ncreated_at = 1767225600\nduration = 3.5\n[extra]\nkey = 1\n",
  };
  for (const std::string& text : texts) {
    auto read = qtoml::from_qtoml<Topic>(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, shopping_list());
    // Writing goes back to the one canonical layout, so unknown keys are lost as soon as a record
    // is saved.
    EXPECT_EQ(qtoml::to_qtoml(*read), kShoppingListText);
  }
}

TEST(TopicText, UnreadableTextsFailWithTheReadersMessage) {
  // Deliberately lacks created_at. Used alone it triggers the missing-field error inside an entry;
  // one case appends created_at = -1 to reach the range error instead.
  const std::string entry = "[[audio_files]]\nfilename = \"a.wav\"\nformat = \"wav\"\nsize = 1\n";
  // Bodies come without the Q: line, which the loop below puts in front. They cover missing
  // required keys, wrong types on the record and in its entries, a negative number, and sids that
  // are upper-case or seven characters long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name = \"n\"\nparent_path = \"\"\n", "TOML parse error: missing field `content`"},
      {"content = \"\"\nparent_path = \"\"\n", "TOML parse error: missing field `name`"},
      {"content = \"\"\nname = \"n\"\n", "TOML parse error: missing field `parent_path`"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\n" + entry, "TOML parse error: missing field `created_at`"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\n[[transforms]]\nstyle = \"s\"\nfilename = \"s.md\"\n"
       "created_at = 0\n",
       "TOML parse error: missing field `size`"},
      {"content = \"\"\nname = 1\nparent_path = \"\"\n",
       "TOML parse error: invalid type for `name`: expected a string, found an integer"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\ncreated_at = \"0\"\n",
       "TOML parse error: invalid type for `created_at`: expected an unsigned integer, found a string"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\n" + entry + "created_at = -1\n",
       "TOML parse error: invalid value for `created_at`: expected an unsigned integer, found -1"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\naudio_files = \"none\"\n",
       "TOML parse error: invalid type for `audio_files`: expected an array of tables, found a string"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\ntransforms = [1]\n",
       "TOML parse error: invalid type for an entry of `transforms`: expected a table, found an integer"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\nsid = 1\n",
       "TOML parse error: invalid type for `sid`: expected a string, found an integer"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\nsid = \"ABCD\"\n",
       "TOML parse error: invalid sid format: ABCD"},
      {"content = \"\"\nname = \"n\"\nparent_path = \"\"\nsid = \"0000001\"\n",
       "TOML parse error: invalid sid format: 0000001"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(read_error<Topic>("Q:\n" + body), message) << body;
  // substr(3) cuts off the three characters Q:\n, so only the line ending of the prefix differs.
  // It is refused before any TOML is parsed, hence the different wording of the message.
  EXPECT_EQ(read_error<Topic>("Q:\r\n" + std::string(kShoppingListText.substr(3))),
            "Invalid QTOML format: QTOML data must start with 'Q:' prefix");
}

TEST(TopicText, UnsignedValuesAboveTheSignedRangeCannotBeWritten) {
  // 2^63, one above the largest signed 64-bit value.
  constexpr std::uint64_t kTooLarge = 9223372036854775808ULL;
  // Each of the four copies gets one oversized number in a different place, two on the topic
  // itself and two inside list entries, to show that an entry's error also makes the whole write
  // fail.
  std::vector<Topic> topics(4, shopping_list());
  topics[0].created_at = kTooLarge;
  topics[1].updated_at = kTooLarge;
  topics[2].audio_files[0].size = kTooLarge;
  topics[3].transforms.push_back({"s", "s.md", 0, UINT64_MAX});
  for (const Topic& topic : topics) {
    auto text = qtoml::to_qtoml(topic);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "TOML serialization error: u64 value was too large");
  }
  Topic largest = shopping_list();
  // 9223372036854775807 is the last value that can be written, and it must read back exactly.
  largest.created_at = kTooLarge - 1;
  auto text = qtoml::to_qtoml(largest);
  ASSERT_TRUE(text);
  EXPECT_EQ(qtoml::from_qtoml<Topic>(*text), largest);
}

TEST(FolderText, IsWrittenInTheCanonicalLayoutAndReadBack) {
  Folder folder = new_folder("Errands", "Home");
  // 46655 is 35*36*36 + 35*36 + 35, which is zzz in base 36; width 4 pads it to 0zzz.
  folder.sid = quarn::Sid{46655, 4};
  folder.updated_at = 7;
  constexpr std::string_view kText =
      "Q:\ncreated_at = 0\nname = \"Errands\"\nparent_path = \"Home\"\nsid = \"0zzz\"\nupdated_at = 7\n";
  EXPECT_EQ(qtoml::to_qtoml(folder), kText);
  EXPECT_EQ(qtoml::from_qtoml<Folder>(kText), folder);
  // content belongs to Topic and is unknown to a Folder, so it is skipped even though its value is
  // a number. The missing sid and timestamps take their defaults.
  EXPECT_EQ(qtoml::from_qtoml<Folder>("Q:\nname = \"Errands\"\nparent_path = \"Home\"\ncontent = 1\n"),
            new_folder("Errands", "Home"));
  EXPECT_EQ(read_error<Folder>("Q:\nname = \"Errands\"\n"), "TOML parse error: missing field `parent_path`");
  EXPECT_EQ(qtoml::to_qtoml(Folder{}),
            "Q:\ncreated_at = 0\nname = \"\"\nparent_path = \"\"\nsid = \"0000\"\nupdated_at = 0\n");
}

TEST(RecordJson, KeysInDeclarationOrderAndListsAlwaysPresent) {
  Topic topic = shopping_list();
  topic.content = "hello \"you\"\n";
  topic.transforms.push_back({"summary", "summary.md", 12, 1767225700});
  // Unlike the TOML text, the keys follow the field descriptions, so sid comes first and
  // created_at closes each entry.
  EXPECT_EQ(to_json(topic),
            R"({"sid":"0001","created_at":1767225600,"updated_at":1767225660,"name":"Shopping list",)"
            R"("parent_path":"Home/Errands","content":"hello \"you\"\n",)"
            R"("audio_files":[{"filename":"take1.wav","format":"wav","size":48000,"created_at":1767225600}],)"
            R"("transforms":[{"style":"summary","filename":"summary.md","size":12,"created_at":1767225700}]})");
  // Empty lists and zero values are written out, so a client finds the same keys in every topic.
  EXPECT_EQ(to_json(new_topic("n", "")),
            R"({"sid":"0000","created_at":0,"updated_at":0,"name":"n","parent_path":"","content":"",)"
            R"("audio_files":[],"transforms":[]})");
  Folder folder = new_folder("Errands", "Home");
  // JSON output has no signed limit: this value is written in full, although the TOML writer would
  // refuse it.
  folder.created_at = UINT64_MAX;
  EXPECT_EQ(to_json(folder), R"({"sid":"0000","created_at":18446744073709551615,"updated_at":0,"name":"Errands",)"
                             R"("parent_path":"Home"})");
}

TEST(RecordJson, ListsAreArraysInListOrder) {
  EXPECT_EQ(to_json(std::vector<Topic>{}), "[]");
  EXPECT_EQ(to_json(std::vector<Folder>{}), "[]");
  // b stands before a to show that the list is not sorted by name.
  std::vector<Folder> folders = {new_folder("b", ""), new_folder("a", "b")};
  folders[1].sid = quarn::Sid{2, 4};
  EXPECT_EQ(to_json(folders), R"([{"sid":"0000","created_at":0,"updated_at":0,"name":"b","parent_path":""},)"
                              R"({"sid":"0002","created_at":0,"updated_at":0,"name":"a","parent_path":"b"}])");
  // A list of one is exactly the single object's text in brackets.
  EXPECT_EQ(to_json(std::vector<Topic>{new_topic("t", "")}), "[" + to_json(new_topic("t", "")) + "]");
}

// Records of this test alone: one described whole, one with a member left
// out of its description, one with a member described twice instead of
// another, one with a key twice, one with a key that a writer could not
// write as it is.
struct Whole {
  std::string text;
  std::uint64_t number = 0;
};
struct Half {
  std::string text;
  std::uint64_t number = 0;
};
struct Repeated {
  std::string text;
  std::string other;
};
struct Twice {
  std::string text;
  std::uint64_t number = 0;
};
struct Spaced {
  std::string text;
};

}  // namespace

// A specialization has to stand in the namespace of its template, so the unnamed namespace is
// closed before these and opened again after them.
template <>
struct RecordFields<Whole> {
  static constexpr auto fields = std::tuple{Field{"text", &Whole::text}, Field{"number", &Whole::number}};
};
template <>
struct RecordFields<Half> {
  static constexpr auto fields = std::tuple{Field{"text", &Half::text}};
};
// Two fields for two members, but both point at text. A check that merely counted fields would
// accept this and leave other out of everything written.
template <>
struct RecordFields<Repeated> {
  static constexpr auto fields = std::tuple{Field{"text", &Repeated::text}, Field{"other", &Repeated::text}};
};
// Both members are covered here; only the key is repeated, so it is the key check that has to
// refuse it.
template <>
struct RecordFields<Twice> {
  static constexpr auto fields = std::tuple{Field{"text", &Twice::text}, Field{"text", &Twice::number}};
};
// The space is what makes this key not plain. The JSON writer copies keys without escaping and
// TOML would need quotes around this one.
template <>
struct RecordFields<Spaced> {
  static constexpr auto fields = std::tuple{Field{"the text", &Spaced::text}};
};

namespace {

TEST(RecordFields, OnlyADescriptionOfEveryMemberWithPlainDistinctKeysIsAccepted) {
  // The real records are checked while compiling, so a gap in their descriptions stops the build
  // of this test.
  static_assert(kDescribesEveryMember<Topic> && kDescribesEveryMember<Folder> && kDescribesEveryMember<AudioFileInfo> &&
                kDescribesEveryMember<TransformInfo>);
  // The conditions are plain boolean constants, so a faulty description can be tested for false
  // here without breaking the build.
  EXPECT_TRUE(kDescribesEveryMember<Whole>);
  EXPECT_TRUE(kKeysArePlain<Whole>);
  EXPECT_FALSE(kDescribesEveryMember<Half>);
  EXPECT_FALSE(kDescribesEveryMember<Repeated>);
  EXPECT_FALSE(kKeysArePlain<Twice>);
  EXPECT_FALSE(kKeysArePlain<Spaced>);
}

}  // namespace
}  // namespace zorv_voice
