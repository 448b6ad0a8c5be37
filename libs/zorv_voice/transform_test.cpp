/*
 * Runs transform_content and restore_transform against a real topic store in a temporary directory
 * and a fake provider that is reached through environment variables. A test queues the replies it
 * wants, calls the function, then compares the requests the provider received, the file under
 * transforms, the returned topic and the topic read back from the store. The refusal and failure
 * tests also check that the stored entries or the directory stay as they were. The fixture builds
 * this setup anew for each test, while the logger belongs to the process, so a capture must detach
 * itself when it ends.
 */
#include "zorv_voice/transform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/log/log.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice {
namespace {

using core::testing::read_file;
using zorv_test::FakeProvider;
using zorv_test::FakeReply;
using zorv_test::ProviderEnv;

// The system prompt is compared byte for byte as this rule followed by the style's prompt, so the
// closing blank line counts, and a change of wording in the prompts has to be repeated here.
const std::string kOutputRule =
    "CRITICAL: Output clean text directly. NEVER wrap output in markdown code blocks like ```markdown. Just output "
    "the content directly. Keep all original meaning intact.\n\n";
const std::string kDefaultPrompt =
    "Transform the text while keeping the original meaning. Improve structure and clarity.";
const std::string kSummaryPrompt =
    "You are a concise summarizer. Transform voice notes into a brief, bullet-pointed summary capturing all key "
    "points. Be concise but complete.";
const std::string kDutchPrompt =
    "You are a professional translator. Translate the text to Dutch. Maintain the original structure and "
    "formatting. Keep technical terms as appropriate.";

// Captures the WARN lines of the transcriber's target while alive.
class CapturedLog {
 public:
  // Adds a sink to the logger that transform_text fetches by the same name, so its lines arrive
  // here without the code under test knowing. The buffer keeps the last 100 messages.
  CapturedLog()
      : logger_(core::log::get("zorv_voice::transcriber")),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
    // The bare message, without time or level, lets the tests compare whole lines.
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  // Removes whichever sink is last, so captures must end in the reverse order of their start and
  // nothing else may add a sink to this logger in between.
  ~CapturedLog() { logger_->sinks().pop_back(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    for (std::string& line : lines) {
      // The formatter ends each message with a line break, which the expected lines do not have.
      if (line.ends_with('\n')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class TransformContent : public testing::Test {
 protected:
  // The environment must name the fake provider before a test calls transform_content, because
  // that builds its client from the environment on each call.
  TransformContent()
      : env_({{"OPENROUTER_API_KEY", "or-key"}, {"ZORV_OPENROUTER_BASE_URL", fake_.base_url()}}),
        topics_(*quarn::Store<Topic>::open(dir_.path().string())) {}

  // Stores a topic with the given text and entries and gives the sid under which the tests find it
  // again.
  std::string add_topic(std::string content, std::vector<TransformInfo> transforms = {}) {
    Topic topic = new_topic("Note", "");
    topic.content = std::move(content);
    topic.transforms = std::move(transforms);
    return *topics_.set(topic);
  }

  std::filesystem::path transform_file(const std::string& sid, const std::string& name) const {
    return transforms_dir(dir_.path(), sid) / name;
  }

  // The system and user prompts of the index-th request.
  std::pair<std::string, std::string> prompts(std::size_t index) const {
    // A request that was never made throws here instead of reading past the end. Message 0 is the
    // system prompt and message 1 the user prompt, the order in which transform_text sends them.
    auto body = nlohmann::json::parse(fake_.requests().at(index).body);
    return {body["messages"][0]["content"], body["messages"][1]["content"]};
  }

  // Members are built in this order: env_ needs the address of fake_, and topics_ needs the path
  // of dir_, so both must stay below them.
  zorv_test::TempDir dir_;
  FakeProvider fake_;
  ProviderEnv env_;
  quarn::Store<Topic> topics_;
};

TEST_F(TransformContent, ChoosesPromptByLowerCaseStyleFileByCleanedStyleAndKeepsTheReply) {
  struct Case {
    std::string style;
    std::string prompt;
    std::string file;
    FakeReply reply;
    std::string saved;
  };
  // The prompt follows the lower-cased style without trimming, while the file name follows the
  // cleaned style: " summary" gets the default prompt yet lands in summary.md. The fenced reply is
  // stored as it came although the prompt forbids fences, and the last case has empty content, so
  // the reasoning is saved.
  const Case cases[] = {
      {"Summary", kSummaryPrompt, "Summary.md", FakeProvider::completion("- one\n- two"), "- one\n- two"},
      {"DUTCH", kDutchPrompt, "DUTCH.md", FakeProvider::completion("hallo"), "hallo"},
      {"haiku", kDefaultPrompt, "haiku.md", FakeProvider::completion("```markdown\nx\n```"), "```markdown\nx\n```"},
      {" summary", kDefaultPrompt, "summary.md", FakeProvider::completion("s"), "s"},
      {"",
       kDefaultPrompt,
       "untitled.md",
       {.body = FakeProvider::completion_body(R"("content":"","reasoning":"thought it through")")},
       "thought it through"},
  };
  // The outer spaces, the line break and the misspelling must reach the provider untouched.
  const std::string content = "  hello wrold\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.style);
    const std::string sid = add_topic(content);
    fake_.push(c.reply);
    auto topic = transform_content(dir_.path(), topics_, sid, c.style);
    ASSERT_TRUE(topic.has_value()) << topic.error().message();
    // Each case makes exactly one request to the shared provider, so the case's index is also the
    // request's.
    auto [system, user] = prompts(i);
    EXPECT_EQ(system, kOutputRule + c.prompt);
    EXPECT_EQ(user, "Transform the following transcribed text into " + c.style +
                        ". Keep the original meaning intact. Fix any spelling or grammar issues. Output only the "
                        "transformed text, no explanations.\n\nOriginal text:\n" +
                        content);
    EXPECT_EQ(read_file(transform_file(sid, c.file)), c.saved);
    ASSERT_EQ(topic->transforms.size(), 1u);
    EXPECT_EQ(topic->transforms[0].style, c.style);
    EXPECT_EQ(topic->transforms[0].filename, c.file);
    EXPECT_EQ(topic->transforms[0].size, c.saved.size());
    EXPECT_GT(topic->transforms[0].created_at, 0u);
    EXPECT_EQ(*topics_.get(sid), *topic);
  }
}

TEST_F(TransformContent, ReplacesTheEntryOfTheExactStyleAndMovesItToTheEnd) {
  // The two styles differ only in case and so are separate entries. Rewriting the first erases it
  // and appends the new one, which moves "Summary" from index 1 to 0.
  const std::vector<TransformInfo> before = {{"summary", "summary.md", 3, 1}, {"Summary", "Summary.md", 3, 2}};
  const std::string sid = add_topic("text", before);
  fake_.push(FakeProvider::completion("new summary"));
  auto topic = transform_content(dir_.path(), topics_, sid, "summary");
  ASSERT_TRUE(topic.has_value()) << topic.error().message();
  ASSERT_EQ(topic->transforms.size(), 2u);
  EXPECT_EQ(topic->transforms[0], before[1]);
  EXPECT_EQ(topic->transforms[1].style, "summary");
  // The size counts bytes of the reply: "new summary" has 11.
  EXPECT_EQ(topic->transforms[1].size, 11u);
  EXPECT_EQ(read_file(transform_file(sid, "summary.md")), "new summary");
}

TEST_F(TransformContent, RefusesWithoutAskingTheProvider) {
  // Besides ASCII white space this holds an ideographic space, which must count as blank too.
  const std::string blank = add_topic(" \t\n\u3000");
  const std::pair<std::string, std::string> cases[] = {
      {blank, "Invalid input: Topic has no content to transform"},
      {"zzzz", "Not found: Topic zzzz not found"},
      {"../x", "Not found: Topic ../x not found"},
  };
  for (const auto& [sid, message] : cases) {
    auto topic = transform_content(dir_.path(), topics_, sid, "summary");
    ASSERT_FALSE(topic.has_value());
    EXPECT_EQ(topic.error().message(), message);
  }
  EXPECT_TRUE(fake_.requests().empty());
  // The directory is created only when a reply is saved, so a refused call leaves no trace of it.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "transforms"));
}

TEST_F(TransformContent, RetriesTwiceAfterHalfASecondAndASecond) {
  const std::string failure = R"(All providers failed: [(OpenRouter, "API error from OpenRouter: HTTP 500: boom")])";
  const FakeReply boom{.status = 500, .body = "boom"};
  struct Case {
    std::vector<FakeReply> replies;
    bool succeeds;
    std::vector<std::string> log;
  };
  // A failure is logged as it happens and a retry just before its wait, so one failure and a
  // success give two lines, and three failures give 3 + 2 = 5. The waits are real: 0.5 s in the
  // first case and 1.5 s in the second.
  const Case cases[] = {
      {{boom, FakeProvider::completion("fine")},
       true,
       {"Transform failed: " + failure, "Transform retry 2/3 after 500ms"}},
      {{boom, boom, boom},
       false,
       {"Transform failed: " + failure, "Transform retry 2/3 after 500ms", "Transform failed: " + failure,
        "Transform retry 3/3 after 1s", "Transform failed: " + failure}},
  };
  for (const Case& c : cases) {
    // A provider for each case starts the request count at zero; the inner environment points the
    // next client at it instead of at the fixture's.
    FakeProvider fake;
    ProviderEnv env({{"OPENROUTER_API_KEY", "or-key"}, {"ZORV_OPENROUTER_BASE_URL", fake.base_url()}});
    for (const auto& reply : c.replies) fake.push(reply);
    const std::string sid = add_topic("text");
    CapturedLog log;
    auto topic = transform_content(dir_.path(), topics_, sid, "email");
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(fake.requests().size(), c.replies.size());
    if (c.succeeds) {
      ASSERT_TRUE(topic.has_value()) << topic.error().message();
      EXPECT_EQ(read_file(transform_file(sid, "email.md")), "fine");
    } else {
      ASSERT_FALSE(topic.has_value());
      EXPECT_EQ(topic.error().message(), "Internal error: Transform failed: " + failure);
      EXPECT_TRUE(topics_.get(sid)->transforms.empty());
      EXPECT_FALSE(std::filesystem::exists(transform_file(sid, "email.md")));
    }
  }
}

TEST_F(TransformContent, WithoutAProviderKeyFailsAfterThreeAttempts) {
  // Overrides the fixture's key for this test. The missing provider is reported as a failed chat
  // like any other, so the test also sits through both waits, 1.5 s in all.
  ProviderEnv no_keys;
  const std::string sid = add_topic("text");
  auto topic = transform_content(dir_.path(), topics_, sid, "email");
  ASSERT_FALSE(topic.has_value());
  EXPECT_EQ(topic.error().message(),
            "Internal error: Transform failed: Model DeepSeek V3 not available on any configured provider");
}

TEST_F(TransformContent, UnwritableTransformFileLeavesTheTopicUnchanged) {
  const std::string sid = add_topic("text");
  std::filesystem::create_directories(dir_.path() / "transforms");
  // A plain file takes the place of the topic's own directory, so opening that directory fails
  // with ENOTDIR, which is 20 on Linux. The parent has to exist first, as the stream creates no
  // directories.
  std::ofstream(transforms_dir(dir_.path(), sid)) << "a file where the directory belongs";
  auto topic = transform_content(dir_.path(), topics_, sid, "email");
  ASSERT_FALSE(topic.has_value());
  EXPECT_EQ(topic.error().message(), "Internal error: Failed to save transform: Not a directory (os error 20)");
  // The file is written before the entry is replaced and the topic saved, so a failed write never
  // reaches the store.
  EXPECT_TRUE(topics_.get(sid)->transforms.empty());
}

// A restored transform is written and recorded as a made one, without a
// provider and whatever the content; a link in place of the directory is
// refused as for a transform.
TEST_F(TransformContent, RestoreWritesTheFileAndEntryWithoutTheProvider) {
  const std::vector<TransformInfo> before = {{"summary", "summary.md", 3, 1}, {"email", "email.md", 3, 2}};
  // Empty content, which transform_content would refuse, is accepted here.
  const std::string sid = add_topic("", before);
  auto topic = restore_transform(dir_.path(), topics_, sid, "summary", "- kept\n");
  ASSERT_TRUE(topic.has_value()) << topic.error().message();
  ASSERT_EQ(topic->transforms.size(), 2u);
  EXPECT_EQ(topic->transforms[0], before[1]);
  EXPECT_EQ(topic->transforms[1].style, "summary");
  EXPECT_EQ(topic->transforms[1].filename, "summary.md");
  // Six visible characters and spaces plus the line break make 7 bytes.
  EXPECT_EQ(topic->transforms[1].size, 7u);
  EXPECT_GT(topic->transforms[1].created_at, 0u);
  EXPECT_EQ(read_file(transform_file(sid, "summary.md")), "- kept\n");
  EXPECT_EQ(*topics_.get(sid), *topic);
  EXPECT_TRUE(fake_.requests().empty());

  EXPECT_EQ(restore_transform(dir_.path(), topics_, "zzzz", "summary", "x").error().message(),
            "Not found: Topic zzzz not found");
  const std::string linked = add_topic("text");
  zorv_test::TempDir outside;
  // The link needs its parent directory, which the first restore above has already created.
  std::filesystem::create_directory_symlink(outside.path(), transforms_dir(dir_.path(), linked));
  EXPECT_EQ(restore_transform(dir_.path(), topics_, linked, "summary", "x").error().message(),
            "Internal error: Failed to save transform: transforms/" + linked + " is a symbolic link");
  // Shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(topics_.get(linked)->transforms.empty());
}

}  // namespace
}  // namespace zorv_voice
