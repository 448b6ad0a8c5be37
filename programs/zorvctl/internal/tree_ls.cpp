// tree and ls: the folders and topics below a folder, drawn or listed.

#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// A missing folder (records are filed there, but no folder has its path) is
// marked as such.
std::string folder_label(const Context& ctx, const Entry& e) {
  // The " (no folder)" mark is plain text outside the painted part, so the difference does not
  // rest on colour alone.
  if (e.kind == Kind::Missing) return ctx.paint(e.name() + "/", "2;34") + " (no folder)";
  return ctx.paint(e.name() + "/", "1;34");
}

// Topics show their bare name, while both kinds of folder end in a slash, which is how a reader
// tells them apart.
std::string label(const Context& ctx, const Entry& e) {
  return e.kind == Kind::Topic ? e.name() : folder_label(ctx, e);
}

// One ls line or --json object.
json ls_json(const Entry& e) {
  // A missing folder also gets the kind "folder"; readers of the JSON tell it by "missing": true
  // and by the absence of "sid", which is taken out again below.
  json out = {
      {"kind", e.kind == Kind::Topic ? "topic" : "folder"}, {"name", e.name()}, {"path", e.path}, {"sid", e.sid()}};
  if (e.kind == Kind::Missing) {
    out.erase("sid");
    out["missing"] = true;
  }
  if (e.kind == Kind::Topic) {
    out["content_length"] = e.topic->content.size();
    out["audio_files"] = e.topic->audio_files.size();
    out["transforms"] = e.topic->transforms.size();
  }
  return out;
}

// The header and the rows share this format, so their columns line up. All four fields are
// strings, which lets "-" stand where there is no number. The widths are minimums: a longer value
// shifts the rest of its line instead of being cut.
constexpr const char* kLongFormat = "%-7s %9s %5s %5s  ";

void print_ls_line(const Context& ctx, const Entry& e, bool long_form) {
  if (!long_form) {
    ctx.out << label(ctx, e) << '\n';
    return;
  }
  // Only the fixed columns go through this buffer. The name, which may be of any length, is
  // streamed after it.
  char line[96];
  const std::string sid = e.kind == Kind::Missing ? "-" : "@" + e.sid();
  if (e.kind == Kind::Topic) {
    std::snprintf(line, sizeof line, kLongFormat, sid.c_str(), std::to_string(e.topic->content.size()).c_str(),
                  std::to_string(e.topic->audio_files.size()).c_str(),
                  std::to_string(e.topic->transforms.size()).c_str());
  } else {
    std::snprintf(line, sizeof line, kLongFormat, sid.c_str(), "-", "-", "-");
  }
  ctx.out << line << label(ctx, e) << '\n';
}

// The folders, missing folders and topics directly under `path`.
std::vector<Entry> children_of(const Catalog& catalog, const std::string& path) {
  // Fixes the order shared by the drawn tree and its JSON: folders, then missing folders, then
  // topics.
  std::vector<Entry> children = catalog.subfolders(path);
  for (Entry& m : catalog.missing_in(path)) children.push_back(std::move(m));
  for (Entry& t : catalog.topics_in(path)) children.push_back(std::move(t));
  return children;
}

// Draws the folders and topics below `path`, each line behind `prefix`,
// down to `levels` levels (0: no limit).
void draw_tree(const Context& ctx, const Catalog& catalog, const std::string& path, const std::string& prefix,
               int levels, std::size_t& folders, std::size_t& topics) {
  const std::vector<Entry> children = children_of(catalog, path);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Entry& e = children[i];
    // The last child gets the closing corner, and the lines below it are indented with blanks
    // instead of a bar, since no sibling follows.
    const bool last = i + 1 == children.size();
    ctx.out << prefix << (last ? "└── " : "├── ") << label(ctx, e) << '\n';
    if (e.kind == Kind::Topic) {
      ++topics;
      continue;
    }
    // Missing folders are drawn and descended into but left out of the total.
    if (e.kind == Kind::Folder) ++folders;
    // The limit is reached at exactly 1. From 2, the children are drawn with 1 and go no deeper;
    // from 0, the value runs to -1, -2 and so on, never meeting 1, so the depth is unlimited.
    if (levels != 1) draw_tree(ctx, catalog, e.path, prefix + (last ? "    " : "│   "), levels - 1, folders, topics);
  }
}

json tree_json(const Catalog& catalog, const std::string& path, int levels) {
  json children = json::array();
  for (const Entry& e : children_of(catalog, path)) {
    json node = ls_json(e);
    // A folder at the depth limit has no "children" key, whereas an empty folder above the limit
    // has an empty array, so a reader can tell the two apart.
    if (e.kind != Kind::Topic && levels != 1) node["children"] = tree_json(catalog, e.path, levels - 1);
    children.push_back(std::move(node));
  }
  return children;
}

}  // namespace

Result<void> tree_command(const Context& ctx, const std::string& path, int levels) {
  // A negative number would never count down to 1 and would act as no limit, so it is refused
  // here; 0 passes and means no limit.
  if (levels < 0) return fail(Exit::Usage, "-L needs a number of levels of at least 1");
  Catalog catalog = TRY(Catalog::load(ctx.client));
  auto resolved = catalog.resolve(path, Want::Folder);
  // The second search is only for paths that were not found. A sid reference (starting with '@')
  // and other failures keep their first error.
  if (!resolved && resolved.error().exit == Exit::NotFound && !path.starts_with('@')) {
    // A missing folder is drawn like a folder.
    const std::string at = normalize_path(path);
    for (Entry& m : catalog.missing_in(split_path(at).first)) {
      // Without a match, resolved still holds the original error, which the TRY below returns.
      if (m.path == at) resolved = std::move(m);
    }
  }
  const Entry root = TRY(std::move(resolved));
  if (ctx.json) {
    ctx.emit(tree_json(catalog, root.path, levels));
    return {};
  }
  // An empty path is the top of the catalogue and is drawn as ".". This line is not part of the
  // folder total.
  ctx.out << (root.path.empty() ? std::string(".") : ctx.paint(root.path + "/", "1;34")) << '\n';
  std::size_t folders = 0, topics = 0;
  draw_tree(ctx, catalog, root.path, "", levels, folders, topics);
  ctx.out << '\n' << plural(folders, "folder") << ", " << plural(topics, "topic") << '\n';
  return {};
}

Result<void> ls_command(const Context& ctx, const std::string& path, bool long_form) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  std::vector<Entry> listed;
  // A topic is listed as itself, a folder by what is directly in it. The JSON is an array in both
  // cases.
  if (at.kind == Kind::Topic) {
    listed.push_back(at);
  } else {
    listed = TRY(children(ctx.client, at.path));
  }
  if (ctx.json) {
    json out = json::array();
    for (const Entry& e : listed) out.push_back(ls_json(e));
    ctx.emit(out);
    return {};
  }
  // The header is for people at a terminal; piped output holds rows only, so scripts need not skip
  // a line.
  if (long_form && ctx.stdout_tty) {
    char header[96];
    std::snprintf(header, sizeof header, kLongFormat, "SID", "BYTES", "AUDIO", "XFORM");
    ctx.out << header << "NAME\n";
  }
  for (const Entry& e : listed) print_ls_line(ctx, e, long_form);
  return {};
}

}  // namespace zorvctl::internal
