// export: a subtree written as a directory of Markdown files with a front
// matter (front_matter.hpp), transforms beside their note and, on request,
// the recordings in a <note>.audio directory.
//
// Every file on either side is reached below a directory opened once, never
// through a symbolic link (local_files.hpp): a link in the export's target or
// in the service's data directory is skipped with a warning naming it.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/data_dir.hpp"
#include "zorvctl/internal/front_matter.hpp"
#include "zorvctl/internal/local_files.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// Carries one export: folder recurses through the catalog and hands each topic to topic, which
// writes the note, its transforms and its audio. An unreadable transform or recording is warned
// about and skipped; a failed write of a note or transform, or a directory that cannot be made,
// ends the export. ctx and out are references and must outlive the exporter.
struct Exporter {
  const Context& ctx;
  const LocalDir& out;
  bool audio;
  std::optional<LocalDir> data;  // the service's data directory, opened on first need
  std::size_t folders = 0, topics = 0, files = 0;

  // The directory is derived from the first topic that needs it and then reused for the others, as
  // the data directory is the same for each sid. The pointer refers to the member, so it is valid
  // only while the exporter lives. An export without transforms or copied audio never asks the
  // service for it.
  Result<const LocalDir*> data_root(const std::string& sid) {
    if (!data) data = TRY(open_local_dir(TRY(data_dir(ctx, sid)), false));
    return &*data;
  }

  void warn(const std::string& text) const { ctx.err << "zorvctl: " << text << '\n'; }

  // The stem of the topic's files: its name, else name-sid when one of the
  // files it needs is taken in the directory already.
  static std::string stem_for(std::set<std::string>& used, const Entry& t, const std::vector<std::string>& styles,
                              bool with_audio) {
    // Lists what a stem would occupy: "Standup" with audio and a style "brief" needs Standup.md,
    // Standup.audio and Standup.brief.md.
    const auto names = [&](const std::string& stem) {
      std::vector<std::string> out{stem + ".md"};
      if (with_audio) out.push_back(stem + ".audio");
      for (const std::string& s : styles) out.push_back(stem + "." + safe_file_name(s) + ".md");
      return out;
    };
    std::string stem = safe_file_name(t.name());
    const auto taken = [&](const std::string& n) { return used.contains(n); };
    // One taken name moves the whole group to the longer stem, so a note and its companions keep a
    // common prefix. Topics "a/b" and "a_b" both map to "a_b"; the second becomes "a_b-" followed
    // by its sid.
    if (std::ranges::any_of(names(stem), taken)) stem += "-" + t.sid();
    for (const std::string& n : names(stem)) used.insert(n);
    return stem;
  }

  // Transforms are read before anything is written, because both the stem and the front matter
  // depend on which of them could be read. t must be a topic entry: its record is dereferenced
  // without a check.
  Result<void> topic(const Entry& t, const std::string& dir, std::set<std::string>& used) {
    const TopicRecord& r = *t.topic;
    const std::string sid = t.sid();
    json audio_names = json::array(), styles = json::array();
    // The front matter lists all recordings, even when they are not copied, whereas its transforms
    // list names only those exported.
    for (const AudioEntry& a : r.audio_files) audio_names.push_back(a.filename);
    std::vector<std::string> exported_styles, markdowns;
    for (const TransformEntry& x : r.transforms) {
      const std::string &style = x.style, &filename = x.filename;
      // The name comes from the service's record and is joined into a path below, so it has to be
      // a plain name first.
      if (!is_plain_name(filename)) {
        warn(t.path + ": transform " + style + " not exported: its entry names no file");
        continue;
      }
      const LocalDir* from = TRY(data_root(sid));
      auto markdown = read_below(*from, "transforms/" + sid + "/" + filename, kMaxCallBytes);
      if (!markdown) {
        warn(t.path + ": transform " + style + " not exported: " + markdown.error().message());
        continue;
      }
      // exported_styles and markdowns grow together; the writing loop pairs them by index.
      exported_styles.push_back(style);
      markdowns.push_back(std::move(*markdown));
      styles.push_back(style);
    }
    const bool with_audio = audio && !audio_names.empty();
    const std::string stem = stem_for(used, t, exported_styles, with_audio);
    MarkdownFile file{
        {{"sid", sid}, {"name", t.name()}, {"parent", t.parent_path()}, {"audio", audio_names}, {"transforms", styles}},
        r.content};
    TRY(write_below(out, join_below(dir, stem + ".md"), write_markdown(file)));
    ++topics;
    for (std::size_t i = 0; i < exported_styles.size(); ++i) {
      // Must build the name just as stem_for does, or the file written would not be the one
      // reserved in used.
      const std::string name = stem + "." + safe_file_name(exported_styles[i]) + ".md";
      TRY(write_below(out, join_below(dir, name), markdowns[i]));
      ++files;
    }
    if (with_audio) TRY(copy_audio(t, join_below(dir, stem + ".audio"), audio_names));
    return {};
  }

  Result<void> copy_audio(const Entry& t, const std::string& to, const json& names) {
    const LocalDir* from = TRY(data_root(t.sid()));
    TRY(make_dir_below(out, to));
    for (const json& n : names) {
      const std::string name = n.get<std::string>();
      if (!is_plain_name(name)) {
        warn(t.path + ": audio file " + name + " not copied: not a plain file name");
        continue;
      }
      // The source is opened under its recorded name, but the copy gets a cleaned one: ".a.wav" is
      // written as "_a.wav".
      auto copied = copy_below(*from, "audio/" + t.sid() + "/" + name, out, join_below(to, safe_file_name(name)));
      if (!copied) {
        warn(t.path + ": audio file " + name + " not copied: " + copied.error().message());
        continue;
      }
      ++files;
    }
    return {};
  }

  // dir is relative to the export target, and empty for the target itself, which is already open
  // and needs no creating.
  Result<void> folder(const Catalog& catalog, const std::string& path, const std::string& dir) {
    if (!dir.empty()) TRY(make_dir_below(out, dir));
    // Subfolders and topics of one directory share this set, and folders claim their names first.
    // With a subfolder "a.md" and a topic "a", the topic's a.md is taken, so its stem gains the
    // sid.
    std::set<std::string> used;
    for (const Entry& f : catalog.subfolders(path)) {
      std::string name = safe_file_name(f.name());
      if (used.contains(name)) name += "-" + f.sid();
      used.insert(name);
      ++folders;
      TRY(folder(catalog, f.path, join_below(dir, name)));
    }
    for (const Entry& t : catalog.topics_in(path)) TRY(topic(t, dir, used));
    return {};
  }
};

}  // namespace

Result<void> export_command(const Context& ctx, const std::string& path, const std::string& to, bool audio,
                            bool force) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Any));
  const LocalDir out = TRY(open_local_dir(to, true));
  // With force the listing is skipped altogether. The path was resolved before the target was
  // opened, so an unknown path fails without touching the target.
  if (!force && !TRY(out.list("")).empty()) {
    return fail(Exit::Usage, to + " is not empty (pass --force to write into it)");
  }
  Exporter exporter{ctx, out, audio, {}};
  if (at.kind == Kind::Topic) {
    std::set<std::string> used;
    TRY(exporter.topic(at, "", used));
  } else {
    // The contents of the chosen folder land directly in the target; the folder itself gets no
    // directory and is not counted.
    TRY(exporter.folder(catalog, at.path, ""));
  }
  json result = {{"folders", exporter.folders}, {"topics", exporter.topics}, {"files", exporter.files}, {"to", to}};
  if (ctx.json) return ctx.emit(result), Result<void>{};
  ctx.err << "exported " << plural(exporter.folders, "folder") << ", " << plural(exporter.topics, "topic") << " and "
          << plural(exporter.files, "other file") << " to " << to << '\n';
  return {};
}

}  // namespace zorvctl::internal
