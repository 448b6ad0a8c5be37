// export and import: the tree as a directory of Markdown files and back.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/front_matter.hpp"
#include "zorvctl/internal/support.hpp"

namespace zorvctl {

using nlohmann::json;
using internal::voice;
namespace fs = std::filesystem;

namespace {

// Writes the catalog's tree below one directory. folder() recurses and hands each topic to
// topic(), which writes the Markdown, the transforms and, when asked, the audio through
// copy_audio(). The counters feed the final summary. Both references must outlive the exporter. A
// failure passed up by TRY ends the export, and files already written stay.
struct Exporter {
  const Context& ctx;
  const Catalog& catalog;
  bool audio;
  std::optional<fs::path> data;  // found on first need
  std::size_t folders = 0, topics = 0, files = 0;

  // A name not yet used in the directory: `stem`, else `stem-sid`.
  static std::string unique(std::set<std::string>& used, const std::string& stem, const std::string& sid) {
    std::string name = safe_file_name(stem);
    if (used.contains(name)) name += "-" + sid;
    used.insert(name);
    return name;
  }

  // Only the first call asks, using that topic's sid; later calls return the stored path whatever
  // sid they pass. An export with no transforms and no audio to copy never asks at all.
  Result<fs::path> data_dir(const std::string& sid) {
    if (!data) data = TRY(internal::data_dir(ctx, sid));
    return *data;
  }

  Result<void> make_dir(const fs::path& dir) {
    std::error_code error;
    // The link check must come first, because create_directories accepts a link to an existing
    // directory as already made. Only the last component of dir is checked; folder() comes through
    // here again for each level it descends.
    if (fs::is_symlink(dir, error)) return fail(Exit::Service, "refusing to write through the link " + dir.string());
    fs::create_directories(dir, error);
    if (error) return fail(Exit::Service, "cannot make " + dir.string() + ": " + error.message());
    return {};
  }

  Result<void> topic(const Entry& t, const fs::path& dir, std::set<std::string>& used) {
    const std::string stem = unique(used, t.name(), t.sid());
    const json& r = *t.record;
    json audio_names = json::array(), styles = json::array();
    for (const json& a : r.value("audio_files", json::array())) audio_names.push_back(a.value("filename", ""));
    for (const json& x : r.value("transforms", json::array())) styles.push_back(x.value("style", ""));
    // The importer takes back name, audio and transforms, and does not use sid or parent. Audio
    // names are listed even when audio is off or a copy later fails.
    MarkdownFile file{{{"sid", t.sid()}, {"name", t.name()}, {"parent", t.parent_path()}, {"audio", audio_names},
                       {"transforms", styles}},
                      r.value("content", "")};
    TRY(internal::write_file(dir / (stem + ".md"), write_markdown(file)));
    ++topics;
    for (const json& x : r.value("transforms", json::array())) {
      const fs::path data = TRY(data_dir(t.sid()));
      const std::string markdown = TRY(internal::transform_text(ctx, data, t.sid(), x));
      // The importer rebuilds this same <stem>.<style>.md name from the front matter to tell a
      // transform from a topic, so the two must change together.
      TRY(internal::write_file(dir / (stem + "." + safe_file_name(x.value("style", "")) + ".md"), markdown));
      ++files;
    }
    if (audio && !audio_names.empty()) TRY(copy_audio(t, dir / (stem + ".audio"), audio_names));
    return {};
  }

  Result<void> copy_audio(const Entry& t, const fs::path& to, const json& names) {
    const fs::path from = TRY(data_dir(t.sid())) / "audio" / t.sid();
    TRY(make_dir(to));
    for (const json& n : names) {
      const std::string name = safe_file_name(n.get<std::string>());
      std::error_code error;
      if (fs::is_symlink(to / name, error)) return fail(Exit::Service, "refusing to write through the link " + (to / name).string());
      // A recording that cannot be copied is reported and skipped, so one missing file does not
      // end the export. A link at the target or a directory that cannot be made does end it.
      fs::copy_file(from / n.get<std::string>(), to / name, fs::copy_options::overwrite_existing, error);
      if (error) {
        ctx.err << "zorvctl: " << t.path << ": audio file " << n.get<std::string>() << " not copied: " << error.message() << '\n';
        continue;
      }
      ++files;
    }
    return {};
  }

  // Subfolders claim their names before topics do, so in a clash between the two the topic gets
  // the sid suffix. The starting folder is not counted, only those below it.
  Result<void> folder(const std::string& path, const fs::path& dir) {
    TRY(make_dir(dir));
    std::set<std::string> used;
    for (const Entry& f : catalog.subfolders(path)) {
      const std::string name = unique(used, f.name(), f.sid());
      ++folders;
      TRY(folder(f.path, dir / name));
    }
    for (const Entry& t : catalog.topics_in(path)) TRY(topic(t, dir, used));
    return {};
  }
};

// A Markdown or text file's topic: its name and content.
struct ImportedTopic {
  std::string name;
  MarkdownFile file;
  fs::path audio_dir;  // <stem>.audio beside it
};

// Recreates a directory tree through service calls: directory() walks, folder() finds or makes
// each folder, topic() fills each topic. Nothing is rolled back, so after a failure whatever was
// already created remains.
struct Importer {
  const Context& ctx;
  Catalog catalog;
  std::size_t folders = 0, topics = 0;

  // The folder `name` under `parent`, made when missing; its full path.
  Result<std::string> folder(const std::string& parent, const std::string& name) {
    // The catalog is the one loaded before the import and is not updated here, so this finds only
    // folders that existed beforehand.
    if (catalog.folder_exists(join_path(parent, name))) return join_path(parent, name);
    json made = TRY(ctx.client.call({voice("create_folder"), {{"name", name}, {"parent_path", parent}}}));
    ++folders;
    // The path is built from the name in the reply, so children land under the name the service
    // reports.
    return join_path(parent, made.value("name", ""));
  }

  Result<void> topic(const std::string& parent, const ImportedTopic& in) {
    // The topic comes first because saving content and registering audio both need its sid. Unlike
    // folder(), this does not look for an existing topic of that name.
    json made = TRY(ctx.client.call({voice("create_topic"), {{"name", in.name}, {"parent_path", parent}}}));
    const std::string sid = made.value("sid", "");
    ++topics;
    if (!in.file.body.empty()) {
      TRY(ctx.client.call({voice("save_content"), {{"topic_sid", sid}, {"content", in.file.body}}}));
    }
    const json audio = in.file.front.value("audio", json::array());
    std::error_code error;
    if (audio.empty() || !fs::is_directory(in.audio_dir, error)) return {};
    const json dir = TRY(ctx.client.call({voice("get_audio_path"), {{"topic_sid", sid}}}));
    for (const json& n : audio) {
      if (!n.is_string()) continue;
      // The same mapping as in copy_audio(), so a recording is found under the name the export
      // gave it. Listed names with no file here are skipped.
      const fs::path source = in.audio_dir / safe_file_name(n.get<std::string>());
      const std::string name = source.filename().string();
      if (!fs::is_regular_file(source, error)) continue;
      fs::copy_file(source, fs::path(dir.get<std::string>()) / name, fs::copy_options::overwrite_existing, error);
      if (error) return fail(Exit::Service, "cannot copy " + source.string() + ": " + error.message());
      const std::string format = source.extension() == ".ogg" ? "ogg" : "wav";
      TRY(ctx.client.call({voice("register_audio"),
                           {{"topic_sid", sid}, {"filename", name}, {"format", format}, {"size", fs::file_size(source, error)}}}));
    }
    return {};
  }

  // Works in two passes. The first reads every text file and gathers the transform names before
  // anything from this directory is created; the second creates. One pass would not do:
  // "Standup.bullet.md" sorts before "Standup.md", whose front matter is what marks it as a
  // transform.
  Result<void> directory(const fs::path& dir, const std::string& parent) {
    std::vector<fs::path> entries;
    std::error_code error;
    // If the directory cannot be opened the iterator is already at its end, so the loop does
    // nothing and the check below reports the error.
    for (const auto& e : fs::directory_iterator(dir, error)) entries.push_back(e.path());
    if (error) return fail(Exit::NotFound, "cannot read " + dir.string() + ": " + error.message());
    std::sort(entries.begin(), entries.end());
    std::vector<ImportedTopic> found;
    std::set<std::string> transform_files;  // <stem>.<style>.md named by a topic's front matter
    for (const fs::path& p : entries) {
      if (fs::is_directory(p, error) || (p.extension() != ".md" && p.extension() != ".txt")) continue;
      const std::string text = TRY(internal::read_input(ctx, p.string()));
      ImportedTopic t{p.stem().string(), read_markdown(text), dir / (p.stem().string() + ".audio")};
      // The front matter name wins over the file stem, which may have been altered to suit the
      // file system or given a sid suffix.
      if (auto name = t.file.front.find("name"); name != t.file.front.end() && name->is_string()) t.name = *name;
      for (const json& s : t.file.front.value("transforms", json::array())) {
        if (s.is_string()) transform_files.insert(p.stem().string() + "." + safe_file_name(s.get<std::string>()) + ".md");
      }
      found.push_back(std::move(t));
    }
    // f counts only the text files, in the order the first pass stored them. For entries a/, b.md,
    // c.png, d.txt, found[0] is b.md and found[1] is d.txt.
    for (std::size_t i = 0, f = 0; i < entries.size(); ++i) {
      const fs::path& p = entries[i];
      if (fs::is_directory(p, error)) {
        // Audio directories are handled by topic(). Linked directories are not entered, so a link
        // pointing back up cannot make the recursion endless.
        if (p.extension() == ".audio" || fs::is_symlink(p, error)) continue;
        const std::string made = TRY(folder(parent, p.filename().string()));
        TRY(directory(p, made));
      } else if (p.extension() == ".md" || p.extension() == ".txt") {
        // f must advance for transform files too, or later files would be paired with the wrong
        // text.
        const ImportedTopic& t = found[f++];
        if (!transform_files.contains(p.filename().string())) TRY(topic(parent, t));
      }
    }
    return {};
  }
};

}  // namespace

Result<void> export_command(const Context& ctx, const std::string& path, const std::string& to, bool audio) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Any));
  Exporter exporter{ctx, catalog, audio, {}};
  if (at.kind == Kind::Topic) {
    // folder() makes its own directory, but topic() expects one to exist, so a single topic needs
    // it made here.
    TRY(exporter.make_dir(to));
    std::set<std::string> used;
    TRY(exporter.topic(at, to, used));
  } else {
    TRY(exporter.folder(at.path, to));
  }
  json out = {{"folders", exporter.folders}, {"topics", exporter.topics}, {"files", exporter.files}, {"to", to}};
  // The comma emits the JSON and then returns an empty success, skipping the plain summary, which
  // goes to the error stream.
  if (ctx.json) return ctx.emit(out), Result<void>{};
  ctx.err << "exported " << exporter.folders << " folders, " << exporter.topics << " topics and " << exporter.files
          << " other files to " << to << '\n';
  return {};
}

Result<void> import_command(const Context& ctx, const std::string& dir, const std::string& into) {
  std::error_code error;
  // Checked before the catalog is loaded, so a wrong directory fails without calling the service.
  if (!fs::is_directory(dir, error)) return fail(Exit::NotFound, "no directory " + dir);
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(into, Want::Folder));
  Importer importer{ctx, std::move(catalog)};
  TRY(importer.directory(dir, at.path));
  json out = {{"folders", importer.folders}, {"topics", importer.topics}};
  if (ctx.json) return ctx.emit(out), Result<void>{};
  ctx.err << "imported " << importer.folders << " folders and " << importer.topics << " topics\n";
  return {};
}

}  // namespace zorvctl
