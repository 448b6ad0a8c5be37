// show and cat: one record whole, a topic's content, one of its transforms or a
// recording's transcript.

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/data_dir.hpp"
#include "zorvctl/internal/transcribe.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// Counts the steps from whitespace into a word, so runs of blanks add nothing: "a  b\n" is 2 and
// an empty text 0. It works on bytes, and only the four ASCII characters below separate words.
std::size_t word_count(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    words += !space && !in_word ? 1 : 0;
    in_word = !space;
  }
  return words;
}

// One line per recording that has a transcript: the recording, engine,
// duration and word count (or why it cannot be read).
Result<json> transcripts_of(const Context& ctx, const Entry& topic) {
  // Asks the service once per recording. The order of the checks matters: no transcript skips the
  // recording, a Service error is listed beside its filename so that the others still show, and
  // another kind of error ends the whole command.
  json listed = json::array();
  for (const AudioEntry& a : topic.topic->audio_files) {
    const std::string& filename = a.filename;
    auto t = ctx.client.call({voice("get_transcript"), {{"topic_sid", topic.sid()}, {"filename", filename}}});
    if (!t && t.error().exit == Exit::NotFound) continue;
    if (!t && t.error().exit != Exit::Service) return std::unexpected(std::move(t).error());
    if (!t) {
      listed.push_back({{"recording", filename}, {"error", t.error().message()}});
      continue;
    }
    listed.push_back({{"recording", filename},
                      {"engine", t->value("engine", "")},
                      {"duration", t->value("duration", 0.0)},
                      {"words", word_count(t->value("text", ""))}});
  }
  return listed;
}

}  // namespace

// Handles folders first and returns, so the code after that block can rely on a topic. Both halves
// build the JSON from the record the service sent and add to it, then either emit it or print the
// text form.
Result<void> show_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "show needs a folder or a topic, not the root");
  if (at.kind != Kind::Topic) {
    std::size_t folders = 0, topics = 0;
    for (const Entry& e : TRY(children(ctx.client, at.path))) (e.kind == Kind::Topic ? topics : folders) += 1;
    const bool missing = at.kind == Kind::Missing;
    // A missing folder has no record to copy, so a small one is made and marked; dereferencing
    // at.sent is left to the other case.
    json out = missing ? json{{"name", at.name()}, {"path", at.path}, {"missing", true}} : *at.sent;
    out["path"] = at.path;
    out["kind"] = "folder";
    out["folders"] = folders;
    out["topics"] = topics;
    if (ctx.json) {
      ctx.emit(out);
      return {};
    }
    ctx.out << "name:        " << at.name() << "\npath:        " << at.path << "\nsid:         "
            << (missing ? "- (no folder has this path; records are filed below it)" : "@" + at.sid())
            << "\nkind:        folder\nfolders:     " << folders << "\ntopics:      " << topics << '\n';
    return {};
  }
  const TopicRecord& topic = *at.topic;
  json out = *at.sent;
  out["path"] = at.path;
  out["kind"] = "topic";
  // Fetched before anything is printed, so an error here leaves out empty instead of half a
  // record. The text form below reads its lines from this same array.
  out["transcripts"] = TRY(transcripts_of(ctx, at));
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  ctx.out << "name:        " << at.name() << "\npath:        " << at.path << "\nsid:         @" << at.sid() << '\n';
  ctx.out << "audio files:";
  for (const AudioEntry& a : topic.audio_files) {
    ctx.out << "\n  " << a.filename << " (" << a.format << ", " << a.size << " bytes)";
  }
  ctx.out << "\ntranscripts:";
  for (const json& t : out["transcripts"]) {
    // These are the entries transcripts_of made for a Service error; they hold no engine, duration
    // or word count.
    if (t.contains("error")) {
      ctx.out << "\n  " << t.value("recording", "") << " (" << t.value("error", "") << ")";
      continue;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", t.value("duration", 0.0));
    ctx.out << "\n  " << t.value("recording", "") << " (" << t.value("engine", "") << ", " << seconds << ", "
            << plural(t.value("words", std::size_t{0}), "word") << ")";
  }
  ctx.out << "\ntransforms:";
  for (const TransformEntry& t : topic.transforms) {
    ctx.out << "\n  " << t.style << " (" << t.filename << ", " << t.size << " bytes)";
  }
  // The content comes last because it may run over many lines. A newline is added if it lacks one,
  // so empty content prints as one blank line.
  ctx.out << "\ncontent:\n" << topic.content;
  if (!topic.content.ends_with('\n')) ctx.out << '\n';
  return {};
}

// Starts from the content and replaces it only when a transform is asked for. The content arrives
// with the lookup, whereas a transform's text is read from the service's data directory on this
// machine.
Result<void> cat_command(const Context& ctx, const std::string& path, const std::optional<std::string>& transform) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  std::string text = at.topic->content;
  if (transform) {
    const std::vector<TransformEntry>& transforms = at.topic->transforms;
    // Matches on the style name exactly; should two entries share a style, the first is taken.
    auto entry = std::ranges::find(transforms, *transform, &TransformEntry::style);
    if (entry == transforms.end()) return fail(Exit::NotFound, "no " + *transform + " transform of " + at.path);
    const auto data = TRY(data_dir(ctx, at.sid()));
    text = TRY(transform_text(data, at.sid(), *entry));
  }
  if (ctx.json) {
    // The JSON key tells the two apart: "markdown" together with its style for a transform,
    // "content" otherwise.
    ctx.emit(transform ? json{{"style", *transform}, {"markdown", text}} : json{{"content", text}});
  } else {
    ctx.out << text;
    // A transform is a Markdown file: it ends its last line. The content is
    // given byte for byte.
    if (transform && !text.empty() && !text.ends_with('\n')) ctx.out << '\n';
  }
  return {};
}

Result<void> cat_transcript_command(const Context& ctx, const std::string& path, const std::string& recording) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  // An empty `recording` stands for the topic's only one; with none or several this returns a
  // usage error before any transcript is asked for.
  const std::string filename = TRY(recording_of(at, recording));
  auto transcript = ctx.client.call({voice("get_transcript"), {{"topic_sid", at.sid()}, {"filename", filename}}});
  // Only NotFound is reworded, to name the command that makes a transcript; other errors pass on
  // as the service gave them.
  if (!transcript && transcript.error().exit == Exit::NotFound) {
    return fail(Exit::NotFound, "no transcript of " + at.path + " " + filename + " (zorvctl transcribe " + at.path +
                                    " " + filename + " makes one)");
  }
  if (!transcript) return std::unexpected(std::move(transcript).error());
  if (ctx.json) return ctx.emit(*transcript), Result<void>{};
  const std::string text = transcript->value("text", "");
  ctx.out << text;
  // Unlike the topic's content, a transcript gets a final newline when it lacks one, but an empty
  // one prints nothing.
  if (!text.empty() && !text.ends_with('\n')) ctx.out << '\n';
  return {};
}

}  // namespace zorvctl::internal
