/*
 * Feeds hand-written JSON to the record readers and compares either the whole resulting struct or
 * the exact error text. Two constant records serve as the valid input, and each malformed case is
 * a patched copy of one of them, so a single deviation accounts for its error. The list readers
 * are then given arrays built from the same two records.
 */
#include "zorvctl/internal/records.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace zorvctl::internal {
namespace {

using nlohmann::json;

// A topic and a folder as the service writes them (members sorted).
const json kTopic = json::parse(R"({"audio_files":[{"created_at":5,"filename":"memo.ogg","format":"ogg","size":4096},
  {"created_at":6,"filename":"b.wav","format":"wav","size":0}],"content":"Hello\n","created_at":1,"name":"Standup",
  "parent_path":"Work/Meetings","sid":"0007","transforms":[{"created_at":7,"filename":"summary.md","size":12,
  "style":"summary"}],"updated_at":2})");
const json kFolder =
    json::parse(R"({"created_at":3,"name":"Meetings","parent_path":"Work","sid":"0002","updated_at":4})");

TEST(Records, ReadsTheRecordsTheServiceSends) {
  const Result<TopicRecord> topic = read_topic(kTopic);
  ASSERT_TRUE(topic.has_value()) << topic.error().message();
  // The values follow the member order of the structs, not the sorted order of the JSON, so an
  // audio entry is filename, format, size, created_at: 4096 is the size and 5 the time. A size of
  // 0 is accepted as a valid count.
  EXPECT_EQ(*topic, (TopicRecord{"0007",
                                 "Standup",
                                 "Work/Meetings",
                                 "Hello\n",
                                 {{"memo.ogg", "ogg", 4096, 5}, {"b.wav", "wav", 0, 6}},
                                 {{"summary", "summary.md", 12, 7}},
                                 1,
                                 2}));
  const Result<FolderRecord> folder = read_folder(kFolder);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder, (FolderRecord{"0002", "Meetings", "Work", 3, 4}));
  // Members the client does not know are left alone.
  json extended = kFolder;
  extended["colour"] = "blue";
  EXPECT_EQ(read_folder(extended).value(), *folder);
}

TEST(Records, RefusesAMalformedRecordNamingWhatIsWrong) {
  struct Case {
    const json* record;  // kTopic or kFolder, changed by `patch` (RFC 6902)
    std::string patch;
    std::string message;
  };
  // The sid is looked up again in the raw JSON after a read has failed, so it appears even when
  // another member is at fault. Only the case that turns the sid itself into a number loses the
  // "@0007".
  const std::string topic = "the service sent a malformed topic @0007: ";
  const Case cases[] = {
      {&kTopic, R"([{"op":"remove","path":"/name"}])", topic + "no member name"},
      {&kTopic, R"([{"op":"replace","path":"/content","value":7}])", topic + "content is not a string"},
      {&kTopic, R"([{"op":"replace","path":"/sid","value":7}])",
       "the service sent a malformed topic: sid is not a string"},
      {&kTopic, R"([{"op":"replace","path":"/updated_at","value":-1}])",
       topic + "updated_at is not a non-negative integer"},
      {&kTopic, R"([{"op":"replace","path":"/audio_files","value":{}}])", topic + "audio_files is not an array"},
      {&kTopic, R"([{"op":"replace","path":"/audio_files/1","value":"b.wav"}])",
       topic + "audio_files[1] is not an object"},
      {&kTopic, R"([{"op":"replace","path":"/audio_files/0/size","value":"4096"}])",
       topic + "audio_files[0].size is not a non-negative integer"},
      {&kTopic, R"([{"op":"remove","path":"/transforms/0/filename"}])", topic + "no member transforms[0].filename"},
      {&kTopic, R"([{"op":"remove","path":"/transforms"}])", topic + "no member transforms"},
      {&kFolder, R"([{"op":"remove","path":"/parent_path"}])",
       "the service sent a malformed folder @0002: no member parent_path"},
      {&kFolder, R"([{"op":"replace","path":"/created_at","value":1.5}])",
       "the service sent a malformed folder @0002: created_at is not a non-negative integer"},
  };
  // The path in a message grows as the reader descends. For a size of "4096" given as a string,
  // the list passes "audio_files[0]" to the entry, which appends "." and then the key, giving
  // "audio_files[0].size". The value -1 fails because it is negative, and 1.5 because it is not an
  // integer.
  for (const Case& c : cases) {
    // patch returns a changed copy, so the shared constants stay intact for the next case.
    const json record = c.record->patch(json::parse(c.patch));
    std::optional<Error> error;
    // The address of the base record selects the reader; the contents cannot, since a patch may
    // have removed any member.
    if (c.record == &kTopic) {
      if (auto read = read_topic(record); !read) error = read.error();
    } else if (auto read = read_folder(record); !read) {
      error = read.error();
    }
    ASSERT_TRUE(error.has_value()) << c.patch;
    EXPECT_EQ(error->exit, Exit::Service) << c.patch;
    EXPECT_EQ(error->message(), c.message) << c.patch;
  }
  // An array has no sid to look up, so the message carries none, and the empty path is worded as
  // "the record".
  const Result<TopicRecord> not_object = read_topic(json::array({1}));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message(), "the service sent a malformed topic: the record is not an object");
}

TEST(Records, ReadsAListWholeOrNotAtAll) {
  const Result<std::vector<TopicRecord>> topics = read_topics(json::array({kTopic, kTopic}));
  ASSERT_TRUE(topics.has_value()) << topics.error().message();
  EXPECT_EQ(topics->size(), 2u);
  json broken = kFolder;
  broken.erase("name");
  // The first folder reads well but is dropped with the rest: the first bad element ends the read,
  // and its own error is returned, identified by sid rather than by index.
  EXPECT_EQ(read_folders(json::array({kFolder, broken})).error().message(),
            "the service sent a malformed folder @0002: no member name");
  EXPECT_EQ(read_folders(kFolder).error().message(), "the service's list of folders is not an array");
}

}  // namespace
}  // namespace zorvctl::internal
