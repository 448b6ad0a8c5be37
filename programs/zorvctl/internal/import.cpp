// import: a directory of Markdown and text files read as topics (the files
// export writes, or any notes).
//
// Every file is reached below the directory opened once, never through a
// symbolic link (local_files.hpp): a link is skipped with a warning naming
// it. An import reads and checks every file first (sizes, nesting, UTF-8,
// names already taken) and changes nothing when one fails; a call that fails
// later leaves no part of its topic behind and the report names what was
// imported and what was not.

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "core/audio_format.hpp"
#include "core/beneath.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/front_matter.hpp"
#include "zorvctl/internal/local_files.hpp"

namespace zorvctl::internal {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A note's text or a transform's Markdown goes to the service in one call, so
// a file larger than kMaxCallBytes is refused before it is read whole, and a
// text whose call (as JSON, with room for the envelope) would not fit is
// refused before any call.
constexpr std::size_t kEnvelopeRoom = 1024;
// Folders below the import directory, as deep as the service keeps them.
constexpr std::size_t kMaxFolderDepth = 64;

// Measures the parameters as serialized, not the raw text, because JSON escaping makes it grow: a
// newline or a quote takes two bytes instead of one. The replace handler keeps dump from throwing
// on bytes that are not UTF-8.
bool fits_one_call(const json& params) {
  return params.dump(-1, ' ', false, json::error_handler_t::replace).size() + kEnvelopeRoom <= kMaxCallBytes;
}

// Whole mebibytes, rounded down by the integer division: 16777216 bytes give "16 MiB", and
// anything below 1048576 gives "0 MiB".
std::string size_text(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

struct PlannedFolder {
  std::string file;  // the directory below the import root ("" for --into)
  // Both are as planned. The service may give the folder another name when it is made, so
  // Importer::actual translates a parent path before it is sent.
  std::string parent, name;
  std::string path() const { return join_path(parent, name); }
};

struct PlannedTransform {
  std::string style, markdown;
};

struct PlannedAudio {
  std::string file;  // below the import root
  // The name after safe_file_name; it is used for the source file, the copy and the registration
  // alike.
  std::string name, format;
};

struct PlannedTopic {
  std::string file;  // below the import root
  // The name is the file's stem unless the front matter gives another one.
  std::string parent, name, content;
  std::vector<PlannedTransform> transforms;
  std::vector<PlannedAudio> audio;
};

// An entry left out with a warning; unlike a problem, it does not stop the import.
struct Skipped {
  std::string file, reason;
};

// Everything an import will do, found before any change.
struct Planner {
  const LocalDir& root;
  const Catalog& catalog;
  std::vector<PlannedFolder> folders;
  std::vector<PlannedTopic> topics;
  std::vector<Skipped> skipped;
  std::vector<std::string> problems;  // "file: why"; any one stops the import
  // Paths planned so far. A folder met again is quietly left out, while a second note for the same
  // topic is a problem.
  std::set<std::string> planned_folders, planned_topics;

  void problem(const std::string& file, const std::string& why) { problems.push_back(root.show(file) + ": " + why); }

  // The folder `path` (as typed) made as mkdir -p makes it; its path.
  Result<std::string> into(const std::string& typed) {
    // A reference that starts with '@' must resolve to a folder the catalog has; it is never
    // planned as a new one, and a failed lookup ends the import.
    if (typed.starts_with('@')) return TRY(catalog.resolve(typed, Want::Folder)).path;
    const std::string path = normalize_path(typed);
    std::string at;
    // Goes down one component at a time, so that a parent is planned before its child. For "a/b",
    // start goes 0, 2, 4: the names are "a" and then "b", and the loop ends because 4 is past the
    // size of 3. An empty path skips the loop and leaves the import at the top.
    for (std::size_t start = 0; start < path.size();) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string name = path.substr(start, slash - start);
      // The empty file marks a folder that has no directory behind it, which Importer::folder
      // leaves out of its report line.
      if (!catalog.folder_exists(join_path(at, name))) add_folder({"", at, name});
      at = join_path(at, name);
      start = slash + 1;
    }
    return at;
  }

  // Folders are made in the order they are added here, so a caller must add a parent before
  // anything inside it.
  void add_folder(PlannedFolder f) {
    if (catalog.folder_exists(f.path()) || !planned_folders.insert(f.path()).second) return;
    folders.push_back(std::move(f));
  }

  // Takes two passes over the sorted names. The front matter of one note can claim other files as
  // its transforms, and a claimed file may sort before its note ("a.brief.md" comes before
  // "a.md"), so all texts are read before it is decided what each one is. Problems are collected
  // and the walk goes on, so one run reports as many as it can find.
  void directory(const std::string& dir, const std::string& parent, std::size_t depth) {
    auto listed = root.list(dir);
    // The message already names the path, so it goes in without the prefix that problem() would
    // add.
    if (!listed) return problems.push_back(listed.error().message());
    // Every note and transform file of the directory, read and parsed.
    struct Text {
      // One of three states: text holds a read error, error says why the text could not be used,
      // or file holds the parsed note.
      Result<std::string> text;
      std::optional<MarkdownFile> file;
      std::string error;
    };
    std::map<std::string, Text> texts;
    std::set<std::string> claimed;  // <stem>.<style>.md named by a note's front matter
    for (const std::string& name : *listed) {
      const fs::path p(name);
      const bool note_name = p.extension() == ".md" || p.extension() == ".txt";
      // A link or a directory called "x.md" is not read here; the second pass deals with it by its
      // kind.
      if (!note_name || root.kind(join_below(dir, name)) != EntryKind::File) continue;
      Text& t = texts.try_emplace(name, read_below(root, join_below(dir, name), kMaxCallBytes)).first->second;
      // The entry stays in the map with its failure, and note() reports it when the file's turn
      // comes.
      if (!t.text) continue;
      if (!core::is_valid_utf8(*t.text)) {
        t.error = "not UTF-8 text";
        continue;
      }
      auto parsed = read_markdown(*t.text);
      if (!parsed) {
        t.error = parsed.error();
        continue;
      }
      for (const json& s : parsed->front.value("transforms", json::array())) {
        // Must build the same name as note() does, or a transform would be imported as a topic of
        // its own. For "plan.md" with the style "summary" it is "plan.summary.md"; a note
        // "plan.txt" claims that same name.
        if (s.is_string()) claimed.insert(p.stem().string() + "." + safe_file_name(s.get<std::string>()) + ".md");
      }
      t.file = std::move(*parsed);
    }
    std::set<std::string> audio_dirs;  // <stem>.audio of a note here
    for (const auto& [name, t] : texts) {
      // Claimed files are transforms and own no audio, so they add nothing here. The note
      // "plan.md" adds "plan.audio", which keeps that directory from becoming a folder.
      if (!claimed.contains(name)) audio_dirs.insert(fs::path(name).stem().string() + ".audio");
    }
    for (const std::string& name : *listed) {
      const std::string file = join_below(dir, name);
      switch (root.kind(file)) {
        case EntryKind::Link: skipped.push_back({file, "a symbolic link"}); break;
        case EntryKind::Directory:
          if (audio_dirs.contains(name)) break;  // taken with its note
          // The depth is the number of levels above the new folder, those of --into included. At
          // 63 the folder becomes level 64 and is still accepted; at 64 it is refused, together
          // with everything below it.
          if (depth >= kMaxFolderDepth) {
            problem(file, "folders nest deeper than " + std::to_string(kMaxFolderDepth) + " levels");
            break;
          }
          // Added before going down, so that the folder comes ahead of its subfolders in the plan.
          add_folder({file, parent, name});
          directory(file, join_path(parent, name), depth + 1);
          break;
        case EntryKind::File:
          // A claimed file falls through both branches without a warning, because note() looks it
          // up as a transform.
          if (!texts.contains(name))
            skipped.push_back({file, "not a note (.md or .txt)"});
          else if (!claimed.contains(name))
            note(dir, parent, name, texts.at(name), texts);
          break;
        case EntryKind::Other: skipped.push_back({file, "not a regular file or directory"}); break;
        case EntryKind::Missing: break;  // gone since it was listed
      }
    }
  }

  // A template because Text is local to directory() and cannot be named here. It returns at the
  // first problem, and the topic is added to the plan in the last step, so a note with a problem
  // never leaves a partly filled topic behind.
  template <class Text>
  void note(const std::string& dir, const std::string& parent, const std::string& name, const Text& t,
            const std::map<std::string, Text>& texts) {
    const std::string file = join_below(dir, name);
    if (!t.text) return problems.push_back(t.text.error().message());
    if (!t.file) return problem(file, t.error);
    const MarkdownFile& md = *t.file;
    const std::string stem = fs::path(name).stem().string();
    PlannedTopic topic{file, parent, stem, md.body, {}, {}};
    // A missing, empty or non-text name leaves the stem in place. The stem still decides where
    // transforms and audio are looked for: "plan.md" with the name "Spring plan" becomes that
    // topic but keeps "plan.summary.md" and "plan.audio".
    if (auto n = md.front.find("name"); n != md.front.end() && n->is_string() && !n->get<std::string>().empty()) {
      topic.name = n->get<std::string>();
    }
    const std::string path = join_path(parent, topic.name);
    // Two files can come to one topic, such as "plan.md" next to "plan.txt", or two notes with the
    // same name in their front matter.
    if (!planned_topics.insert(path).second) return problem(file, "a second note for the topic " + path);
    for (const Entry& e : catalog.topics_in(parent)) {
      if (e.name() == topic.name) return problem(file, "the topic " + path + " exists already");
    }
    // The topic has no sid before it is made, so four characters fill its place for the
    // measurement; kEnvelopeRoom leaves space for the rest of the call.
    if (!fits_one_call({{"topic_sid", "0000"}, {"content", topic.content}})) {
      return problem(file, "its text does not fit one call to the service (at most " + size_text(kMaxCallBytes) + ")");
    }
    for (const json& s : md.front.value("transforms", json::array())) {
      if (!s.is_string()) continue;
      const std::string style = s.get<std::string>(), tname = stem + "." + safe_file_name(style) + ".md";
      const std::string tfile = join_below(dir, tname);
      const auto found = texts.find(tname);
      // A transform that is not among the texts read costs only a warning; the topic is still
      // imported without it.
      if (found == texts.end()) {
        // A link is listed once, where the directory's entries are.
        if (root.kind(tfile) != EntryKind::Link) {
          skipped.push_back({tfile, "the transform " + style + " of " + name + " is missing"});
        }
        continue;
      }
      if (!found->second.text) return problems.push_back(found->second.text.error().message());
      // The transform is sent as its raw text, so it does not matter whether its front matter
      // could be parsed; it has to be readable, valid UTF-8 and small enough.
      if (!core::is_valid_utf8(*found->second.text)) return problem(tfile, "not UTF-8 text");
      if (!fits_one_call({{"topic_sid", "0000"}, {"style", style}, {"markdown", *found->second.text}})) {
        return problem(tfile, "it does not fit one call to the service (at most " + size_text(kMaxCallBytes) + ")");
      }
      topic.transforms.push_back({style, *found->second.text});
    }
    audio(dir, stem, md, topic);
    topics.push_back(std::move(topic));
  }

  // The files of the front matter's `audio` list found in <stem>.audio.
  void audio(const std::string& dir, const std::string& stem, const MarkdownFile& md, PlannedTopic& topic) {
    const std::string audio_dir = join_below(dir, stem + ".audio");
    if (root.kind(audio_dir) != EntryKind::Directory) return;  // exported without --audio, or a link (listed)
    std::set<std::string> named;
    for (const json& n : md.front.value("audio", json::array())) {
      if (!n.is_string()) continue;
      const std::string name = safe_file_name(n.get<std::string>());
      const std::string file = join_below(audio_dir, name);
      // Two entries that come to the same file name are taken once; otherwise the file would be
      // copied and registered twice.
      if (!named.insert(name).second) continue;
      switch (root.kind(file)) {
        case EntryKind::File:
          // A name that tells no known format is registered as "wav".
          topic.audio.push_back({file, name, core::audio_format_of_name(name).value_or("wav")});
          break;
        case EntryKind::Link: skipped.push_back({file, "a symbolic link"}); break;
        case EntryKind::Missing: skipped.push_back({file, "named in " + topic.file + " but missing"}); break;
        default: skipped.push_back({file, "not a regular file"});
      }
    }
    // The opposite check: entries in the directory that the list does not name are reported and
    // not imported. A directory that cannot be listed counts as empty here.
    for (const std::string& name : root.list(audio_dir).value_or(std::vector<std::string>{})) {
      if (!named.contains(name)) skipped.push_back({join_below(audio_dir, name), "not named in " + topic.file});
    }
  }
};

// Carries out a finished plan, folders first and then topics. The counters and the report lines
// grow only once a step has succeeded as a whole, so after a failure they still tell what was
// completed.
struct Importer {
  const Context& ctx;
  const LocalDir& root;
  std::map<std::string, std::string> made;  // a planned folder path → the service's
  // The service's data directory, opened for the first topic that has audio and kept for the later
  // ones.
  std::optional<LocalDir> data;
  std::vector<std::string> imported;  // what was done, for the report of a failure
  std::size_t folders = 0, topics = 0, transforms = 0, audio_files = 0;

  // A folder that existed before the import is not in the map, so its planned path is already the
  // real one. If "a/b" was planned and the service answered with the name "b 2", a topic planned
  // in "a/b" is sent with the parent "a/b 2".
  std::string actual(const std::string& planned) const {
    auto found = made.find(planned);
    return found == made.end() ? planned : found->second;
  }

  // The parent must have been made already, or actual() would return a path the service may not
  // know; the order of the plan sees to that.
  Result<void> folder(const PlannedFolder& f) {
    const std::string parent = actual(f.parent);
    const json sent = TRY(ctx.client.call({voice("create_folder"), {{"name", f.name}, {"parent_path", parent}}}));
    const FolderRecord made_folder = TRY(read_folder(sent));
    const std::string path = join_path(parent, made_folder.name);
    // The key is the path as planned, because children still refer to their parent by it.
    made[f.path()] = path;
    ++folders;
    imported.push_back("the folder " + path + (f.file.empty() ? "" : " from " + root.show(f.file)));
    return {};
  }

  // The topic whole, or nothing of it (a failed step removes the topic).
  Result<void> topic(const PlannedTopic& t) {
    const json sent =
        TRY(ctx.client.call({voice("create_topic"), {{"name", t.name}, {"parent_path", actual(t.parent)}}}));
    const TopicRecord made_topic = TRY(read_topic(sent));
    const std::string& sid = made_topic.sid;
    auto filled = fill(t, sid);
    // The result of the removal is dropped, so the caller gets the error that stopped the filling
    // and not one from the cleanup.
    if (!filled) {
      (void)ctx.client.call({voice("delete_topic"), {{"topic_sid", sid}}});
      return filled;
    }
    // Counted here and not in fill(), so the transforms and audio of a topic that failed halfway
    // are left out of the totals.
    ++topics;
    transforms += t.transforms.size();
    audio_files += t.audio.size();
    imported.push_back(root.show(t.file) + " as " + join_path(actual(t.parent), made_topic.name));
    return {};
  }

  // Sends the text, then the transforms, then the audio; the first failure ends it, and topic()
  // removes what was made. An empty text needs no call, since the topic has just been created.
  Result<void> fill(const PlannedTopic& t, const std::string& sid) {
    if (!t.content.empty()) TRY(ctx.client.call({voice("save_content"), {{"topic_sid", sid}, {"content", t.content}}}));
    for (const PlannedTransform& x : t.transforms) {
      TRY(ctx.client.call(
          {voice("restore_transform"), {{"topic_sid", sid}, {"style", x.style}, {"markdown", x.markdown}}}));
    }
    if (t.audio.empty()) return {};
    const json path = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", sid}}}));
    if (!path.is_string()) return fail(Exit::Service, "the audio path is not a text");
    const fs::path audio_path = path.get<std::string>();
    // The audio of a topic lies two levels below the data directory: "/d/audio/7" leads to "/d".
    // Going up and opening "audio/" and the sid from there puts that part of the path under the
    // beneath check.
    if (!data) data = TRY(open_local_dir(audio_path.parent_path().parent_path(), false));
    // Pairs the opened directory with the path the service gave, which is used in messages only.
    const LocalDir target{TRY(open_audio_dir(sid)), audio_path};
    for (const PlannedAudio& a : t.audio) {
      // Copied before it is registered: the size sent is the number of bytes really copied, and a
      // file whose copy failed is not registered.
      const std::uint64_t size = TRY(copy_below(root, a.file, target, a.name));
      TRY(ctx.client.call(
          {voice("register_audio"), {{"topic_sid", sid}, {"filename", a.name}, {"format", a.format}, {"size", size}}}));
    }
    return {};
  }

  // Reads the optional data directory without a check, so fill() must have set it first.
  Result<core::UniqueFd> open_audio_dir(const std::string& sid) const {
    auto fd = core::open_beneath(data->fd.get(), "audio/" + sid, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      return fail(Exit::Service, "cannot open " + data->show("audio/" + sid) + ": " +
                                     core::beneath_error(data->fd.get(), "audio/" + sid, fd.error()).message());
    }
    return std::move(*fd);
  }
};

void report_skipped(const Context& ctx, const LocalDir& root, const std::vector<Skipped>& skipped) {
  for (const Skipped& s : skipped) ctx.err << "zorvctl: skipped " << root.show(s.file) << ": " << s.reason << '\n';
}

}  // namespace

// Plans everything, stops with Exit::Usage if there is a problem, and otherwise makes the folders
// and then the topics. A failure during the import keeps the exit code of the call that failed.
Result<void> import_command(const Context& ctx, const std::string& dir, const std::string& into) {
  const LocalDir root = TRY(open_local_dir(dir, false));
  const Catalog catalog = TRY(Catalog::load(ctx.client));
  Planner plan{root, catalog, {}, {}, {}, {}, {}, {}};
  const std::string base = TRY(plan.into(into));
  // Levels already used by --into: "" gives 0, "a" gives 1, and "a/b" has one slash and gives 2.
  const std::size_t depth = base.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(base, '/')) + 1;
  plan.directory("", base, depth);
  // Printed before the problems are looked at, so the warnings appear even when the import is then
  // refused.
  report_skipped(ctx, root, plan.skipped);
  if (!plan.problems.empty()) {
    for (const std::string& p : plan.problems) ctx.err << "zorvctl: " << p << '\n';
    return fail(Exit::Usage, "nothing imported: " + std::to_string(plan.problems.size()) +
                                 (plan.problems.size() == 1 ? " file cannot" : " files cannot") + " be imported");
  }

  Importer importer{ctx, root, {}, {}, {}};
  Result<void> done;
  std::size_t next_topic = 0;
  for (const PlannedFolder& f : plan.folders) {
    if (done = importer.folder(f); !done) break;
  }
  // The loop does not run if a folder failed. A break leaves next_topic on the topic that failed:
  // when the second of three fails, it stays 1, so the second and third are listed as not imported
  // and the message says 1 of 3.
  for (; done && next_topic < plan.topics.size(); ++next_topic) {
    if (done = importer.topic(plan.topics[next_topic]); !done) break;
  }
  if (!done) {
    for (const std::string& i : importer.imported) ctx.err << "zorvctl: imported " << i << '\n';
    for (std::size_t i = next_topic; i < plan.topics.size(); ++i) {
      ctx.err << "zorvctl: not imported " << root.show(plan.topics[i].file) << '\n';
    }
    return fail(done.error().exit, "import stopped: " + done.error().message() + " (" +
                                       std::to_string(importer.topics) + " of " + std::to_string(plan.topics.size()) +
                                       " topics imported, listed above)");
  }
  json skipped = json::array();
  for (const Skipped& s : plan.skipped) skipped.push_back({{"file", root.show(s.file)}, {"reason", s.reason}});
  json result = {{"folders", importer.folders},
                 {"topics", importer.topics},
                 {"transforms", importer.transforms},
                 {"audio_files", importer.audio_files},
                 {"skipped", std::move(skipped)}};
  // With JSON the result goes through emit() and the sentence for a person is left out; without it
  // the summary goes to err, not to out.
  if (ctx.json) return ctx.emit(result), Result<void>{};
  ctx.err << "imported " << plural(importer.folders, "folder") << " and " << plural(importer.topics, "topic") << " ("
          << plural(importer.transforms, "transform") << ", " << plural(importer.audio_files, "audio file") << ")\n";
  return {};
}

}  // namespace zorvctl::internal
