/*
 * Checks the direct sorted writer against a slower reference: to_json() parsed into a tree and
 * dumped again. The helpers build topics and folders from a text and a number, so one text reaches
 * several string fields and one number decides which lists are filled. One test runs a fixed list
 * of awkward texts, another runs seeded random records, and both demand byte-for-byte equality.
 * Joining finished texts with json_array is tested on its own.
 */
#include "zorv_voice/record_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv_voice {
namespace {

// What a client received before records were written sorted: to_json(),
// read again and written with sorted members by the envelope's writer.
template <class T>
std::string through_tree(const T& value) {
  // nlohmann::json keeps object members in a sorted map, so parsing and dumping is what puts the
  // keys in order, inside list entries too.
  auto tree = nlohmann::json::parse(to_json(value));
  return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Texts that exercise every escape: each byte below 0x80 alone, multi-byte
// characters, characters that some writers escape (U+007F, U+2028), and
// malformed UTF-8 (a lone continuation, a cut sequence, an overlong form,
// a surrogate, a byte that never occurs).
std::vector<std::string> escape_cases() {
  // The last case passes its length, 10, because construction from a plain pointer would stop at
  // the zero byte.
  std::vector<std::string> cases = {"",
                                    "plain",
                                    "Milk\nEggs",
                                    "\"quoted\"",
                                    "back\\slash",
                                    "tab\there",
                                    "caf\xC3\xA9",
                                    "\xE2\x80\xA8 and \xE2\x80\xA9",
                                    "\xF0\x9F\x8E\x99",
                                    "\x7F",
                                    "/slash/",
                                    "\x80",
                                    "ab\xC3",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xFF tail",
                                    "ok\xE2\x82",
                                    std::string("nul\0inside", 10)};
  // The x after the byte makes the writer resume plain copying right behind an escape.
  for (int byte = 0; byte < 0x80; ++byte) cases.push_back(std::string(1, static_cast<char>(byte)) + "x");
  return cases;
}

Topic topic_with(const std::string& text, std::uint64_t number) {
  Topic topic = new_topic(text, text + "/p");
  topic.sid = quarn::Sid{number % 2176782336, 4 + static_cast<std::size_t>(number % 3)};
  topic.created_at = number;
  // Number 0 gives the largest 20-digit value here and a single digit in created_at.
  topic.updated_at = UINT64_MAX - number;
  topic.content = text + text;
  // The two conditions vary the lists separately: 0 fills both, 11 neither, 88 only audio_files
  // and 627 only transforms. These are the first four numbers the escape test uses.
  if (number % 2 == 0) topic.audio_files = {{text, "wav", number, 1}, {"b.ogg", text, 0, number}};
  if (number % 3 == 0) topic.transforms = {{text, text + ".md", number, 2}};
  return topic;
}

Folder folder_with(const std::string& text, std::uint64_t number) {
  Folder folder = new_folder(text, text);
  folder.sid = quarn::Sid{number, 6};
  folder.created_at = number;
  folder.updated_at = number * 3;
  return folder;
}

TEST(SortedRecordJson, MatchesTheTreeRewriteForEveryEscapeCase) {
  std::uint64_t number = 0;
  std::vector<Topic> topics;
  std::vector<Folder> folders;
  for (const std::string& text : escape_cases()) {
    topics.push_back(topic_with(text, number));
    folders.push_back(folder_with(text, number));
    // The failure message dumps the text as ASCII, so control and malformed bytes stay readable.
    EXPECT_EQ(sorted_json(topics.back()), through_tree(topics.back()))
        << "text " << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(sorted_json(folders.back()), through_tree(folders.back()));
    // Grows quickly and then wraps modulo 2^64, which is well defined for unsigned values.
    number = number * 7 + 11;
  }
  EXPECT_EQ(sorted_json(topics), through_tree(topics));
  EXPECT_EQ(sorted_json(folders), through_tree(folders));
  EXPECT_EQ(sorted_json(std::vector<Topic>{}), "[]");
}

// Random texts drawn from bytes that matter to a JSON writer, valid and not.
std::string random_text(std::mt19937_64& random) {
  // Cut sequences are pieces of their own, so neighbours can combine: \xC3 followed by \x80
  // becomes a valid character, while \xC3 followed by a letter stays malformed.
  static const std::vector<std::string> pieces = {
      "a",    "Z",    " ",        "\"",       "\\",           "\n",
      "\x01", "\x1F", "\x7F",     "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\x80", "\xC3", "\xE2\x82", "\xF5",     "\xED\xBF\xBF", "/",
      "0"};
  std::string text;
  const auto length = random() % 12;
  for (std::uint64_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
  return text;
}

TEST(SortedRecordJson, MatchesTheTreeRewriteForRandomRecords) {
  // The fixed seed repeats the same records on each run, so the round number in a failure is
  // enough to find the record again.
  std::mt19937_64 random(17);
  for (int round = 0; round < 3000; ++round) {
    Topic topic = topic_with(random_text(random), random());
    topic.content = random_text(random);
    topic.parent_path = random_text(random);
    // Adds 0 to 2 entries to each list, on top of those topic_with may have put there.
    for (auto count = random() % 3; count > 0; --count) {
      topic.audio_files.push_back({random_text(random), random_text(random), random(), random()});
      topic.transforms.push_back({random_text(random), random_text(random), random(), random()});
    }
    ASSERT_EQ(sorted_json(topic), through_tree(topic)) << "round " << round;
    const Folder folder = folder_with(random_text(random), random() % 2176782336);
    ASSERT_EQ(sorted_json(folder), through_tree(folder)) << "round " << round;
  }
}

TEST(SortedRecordJson, ArraysJoinFinishedTexts) {
  EXPECT_EQ(json_array({}), "[]");
  EXPECT_EQ(json_array({"1"}), "[1]");
  // Items go in verbatim, so a string item has to arrive with its quotes.
  EXPECT_EQ(json_array({"{}", "[]", "\"x\""}), R"([{},[],"x"])");
}

}  // namespace
}  // namespace zorv_voice
