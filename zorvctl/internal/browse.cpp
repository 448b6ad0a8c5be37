// status, tree, ls, show, cat, styles.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"

namespace zorvctl {

using nlohmann::json;
using internal::voice;

namespace {

// A record without the list counts as 0. The result is a json number, ready for ls_json;
// print_ls_line converts it back for snprintf.
json count_or_zero(const json& record, const char* list) { return record.value(list, json::array()).size(); }

std::string folder_label(const Context& ctx, const Entry& e) { return ctx.paint(e.name() + "/", "1;34"); }

// One ls line or --json object.
json ls_json(const Entry& e) {
  json out = {{"kind", e.kind == Kind::Topic ? "topic" : "folder"}, {"name", e.name()}, {"path", e.path}, {"sid", e.sid()}};
  if (e.kind == Kind::Topic) {
    // This is the length in bytes, not characters: "é" in UTF-8 counts as 2. Folders get none of
    // these three keys.
    out["content_length"] = e.record->value("content", "").size();
    out["audio_files"] = count_or_zero(*e.record, "audio_files");
    out["transforms"] = count_or_zero(*e.record, "transforms");
  }
  return out;
}

void print_ls_line(const Context& ctx, const Entry& e, bool long_form) {
  const std::string label = e.kind == Kind::Topic ? e.name() : folder_label(ctx, e);
  if (!long_form) {
    ctx.out << label << '\n';
    return;
  }
  char line[96];
  if (e.kind == Kind::Topic) {
    std::snprintf(line, sizeof line, "@%-6s %9zu %5zu %5zu  ", e.sid().c_str(), e.record->value("content", "").size(),
                  count_or_zero(*e.record, "audio_files").get<std::size_t>(),
                  count_or_zero(*e.record, "transforms").get<std::size_t>());
  } else {
    // Folders have no sizes to show; dashes in the same column widths keep the names aligned with
    // those of the topics.
    std::snprintf(line, sizeof line, "@%-6s %9s %5s %5s  ", e.sid().c_str(), "-", "-", "-");
  }
  ctx.out << line << label << '\n';
}

// Draws the folders and topics below `path`, each line behind `prefix`.
void draw_tree(const Context& ctx, const Catalog& catalog, const std::string& path, const std::string& prefix,
               std::size_t& folders, std::size_t& topics) {
  // Folders and topics go into one list, folders first, so that `last` is right for the mix: a
  // folder gets the closing corner only when no topic follows it.
  std::vector<Entry> children = catalog.subfolders(path);
  for (Entry& t : catalog.topics_in(path)) children.push_back(std::move(t));
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Entry& e = children[i];
    const bool last = i + 1 == children.size();
    ctx.out << prefix << (last ? "└── " : "├── ") << (e.kind == Kind::Topic ? e.name() : folder_label(ctx, e)) << '\n';
    if (e.kind == Kind::Topic) {
      ++topics;
      continue;
    }
    ++folders;
    // Below a last child the prefix grows by blanks, otherwise by a bar that leads down to the
    // next sibling. With folder a holding topic x, and topic b beside it, the lines are "├── a/",
    // "│   └── x" and "└── b", and the counters end at 1 folder and 2 topics.
    draw_tree(ctx, catalog, e.path, prefix + (last ? "    " : "│   "), folders, topics);
  }
}

// Recurses through the folders and returns the array of what lies below `path`. A folder node has
// "children" even when it is empty, as []; a topic node has no such key, which tells the two apart
// besides "kind".
json tree_json(const Catalog& catalog, const std::string& path) {
  json children = json::array();
  for (const Entry& f : catalog.subfolders(path)) {
    json node = ls_json(f);
    node["children"] = tree_json(catalog, f.path);
    children.push_back(std::move(node));
  }
  for (const Entry& t : catalog.topics_in(path)) children.push_back(ls_json(t));
  return children;
}

}  // namespace

Result<void> status_command(const Context& ctx) {
  json health = json::parse(TRY(ctx.client.get("/health")), nullptr, false);
  // The whole catalog is loaded just to count its folders and topics.
  Catalog catalog = TRY(Catalog::load(ctx.client));
  json out = {{"service", health.value("service", "")},
              {"status", health.value("status", "")},
              {"version", health.value("version", "")},
              {"socket", ctx.client.socket().string()},
              {"folders", catalog.folders().size()},
              {"topics", catalog.topics().size()}};
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  ctx.out << "service  " << out["service"].get<std::string>() << ' ' << out["version"].get<std::string>() << " ("
          << out["status"].get<std::string>() << ")\n"
          << "socket   " << out["socket"].get<std::string>() << '\n'
          << "folders  " << out["folders"] << '\n'
          << "topics   " << out["topics"] << '\n';
  return {};
}

Result<void> tree_command(const Context& ctx, const std::string& path) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry root = TRY(catalog.resolve(path, Want::Folder));
  if (ctx.json) {
    // The JSON form is the array of children, without a node for the starting folder itself.
    ctx.emit(tree_json(catalog, root.path));
    return {};
  }
  // The root's path is empty and would print as a bare "/", so it is shown as "." instead.
  ctx.out << (root.path.empty() ? std::string(".") : ctx.paint(root.path + "/", "1;34")) << '\n';
  // draw_tree adds to these by reference through the whole recursion. The starting folder is not
  // counted, so an empty one ends with "0 folders, 0 topics".
  std::size_t folders = 0, topics = 0;
  draw_tree(ctx, catalog, root.path, "", folders, topics);
  ctx.out << '\n' << folders << (folders == 1 ? " folder, " : " folders, ") << topics << (topics == 1 ? " topic" : " topics") << '\n';
  return {};
}

Result<void> ls_command(const Context& ctx, const std::string& path, bool long_form) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Any));
  std::vector<Entry> listed;
  if (at.kind == Kind::Topic) {
    // A topic lists as itself, a single entry, so both output forms below work on one list
    // whatever the path named.
    listed.push_back(at);
  } else {
    listed = catalog.subfolders(at.path);
    for (Entry& t : catalog.topics_in(at.path)) listed.push_back(std::move(t));
  }
  if (ctx.json) {
    json out = json::array();
    for (const Entry& e : listed) out.push_back(ls_json(e));
    ctx.emit(out);
    return {};
  }
  for (const Entry& e : listed) print_ls_line(ctx, e, long_form);
  return {};
}

Result<void> show_command(const Context& ctx, const std::string& path) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "show needs a folder or a topic, not the root");
  // This is a copy, so the two keys added below go into the output and leave the catalog's record
  // as it was.
  json out = *at.record;
  out["path"] = at.path;
  out["kind"] = at.kind == Kind::Topic ? "topic" : "folder";
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  ctx.out << "name:        " << at.name() << "\npath:        " << at.path << "\nsid:         " << at.sid() << '\n';
  if (at.kind == Kind::Folder) {
    // These count what lies directly in the folder; rm_command uses catalog.subtree to count
    // everything below.
    ctx.out << "kind:        folder\nfolders:     " << catalog.subfolders(at.path).size()
            << "\ntopics:      " << catalog.topics_in(at.path).size() << '\n';
    return {};
  }
  ctx.out << "audio files:";
  for (const json& a : out.value("audio_files", json::array())) {
    ctx.out << "\n  " << a.value("filename", "") << " (" << a.value("format", "") << ", " << a.value("size", 0) << " bytes)";
  }
  ctx.out << "\ntransforms:";
  for (const json& t : out.value("transforms", json::array())) {
    ctx.out << "\n  " << t.value("style", "") << " (" << t.value("filename", "") << ", " << t.value("size", 0) << " bytes)";
  }
  ctx.out << "\ncontent:\n" << out.value("content", "");
  // Ends the output with a line break when the content has none, empty content included.
  // cat_command adds nothing, so its plain output is the exact text.
  if (!out.value("content", "").ends_with('\n')) ctx.out << '\n';
  return {};
}

Result<void> cat_command(const Context& ctx, const std::string& path, const std::optional<std::string>& transform) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Topic));
  std::string text = at.record->value("content", "");
  if (transform) {
    // The list needs a name of its own: `entry` points into it and is still used after the search,
    // which a temporary would not outlive.
    const json transforms = at.record->value("transforms", json::array());
    // The first transform with the style wins. One without a style compares as "", so it matches
    // when an empty style is asked for.
    auto entry = std::find_if(transforms.begin(), transforms.end(),
                              [&](const json& t) { return t.value("style", "") == *transform; });
    if (entry == transforms.end()) return fail(Exit::NotFound, "no " + *transform + " transform of " + at.path);
    // The data directory is looked up after the style was found, so an unknown style ends as "not
    // found" without this step.
    const auto data = TRY(internal::data_dir(ctx, at.sid()));
    text = TRY(internal::transform_text(ctx, data, at.sid(), *entry));
  }
  if (ctx.json) {
    // The key tells the two texts apart: "markdown" for a transform, next to its style, and
    // "content" for the topic's own text.
    ctx.emit(transform ? json{{"style", *transform}, {"markdown", text}} : json{{"content", text}});
  } else {
    ctx.out << text;
  }
  return {};
}

Result<void> styles_command(const Context& ctx) {
  std::vector<std::string> styles = TRY(internal::transform_styles(ctx));
  if (ctx.json) {
    ctx.emit(styles);
    return {};
  }
  for (const std::string& s : styles) ctx.out << s << '\n';
  return {};
}

}  // namespace zorvctl
