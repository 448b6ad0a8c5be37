// mkdir, new, write, mv, rm, reset: the commands that change the tree.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"

namespace zorvctl {

using nlohmann::json;
using internal::voice;

namespace {

// Creates the folders of `path` that do not exist (all of them with
// `parents`, else only the last); gives the full path of the last folder as
// the service named it and appends every created record to `created`.
Result<std::string> make_folders(const Context& ctx, const Catalog& catalog, const std::string& path, bool parents,
                                 json& created) {
  std::string at;  // the existing or created folder so far, as the service names it
  std::string typed;
  std::size_t start = 0;
  // The loop runs while start <= size, as the last component ends at size and sets start one past
  // it. For "a/b" (size 3), start goes 0, 2, 4: "a" ends at 1, "b" at 3 with `last` set, and 4
  // stops the loop.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    const bool last = slash == path.size();
    typed = join_path(typed, name);
    start = slash + 1;
    // An empty component, as between two slashes in a row, names no folder and is passed over.
    if (name.empty()) continue;
    // Existing folders are walked through. The exception is an existing last folder without
    // `parents`: it still goes to create_folder, so the service's answer decides, while with
    // `parents` it is accepted as it stands.
    if (catalog.folder_exists(join_path(at, name)) && !(last && !parents)) {
      at = join_path(at, name);
      continue;
    }
    if (!last && !parents) return fail(Exit::NotFound, "no folder at " + typed + " (mkdir -p creates it)");
    json folder = TRY(ctx.client.call({voice("create_folder"), {{"name", name}, {"parent_path", at}}}));
    // The next component is looked up and created under the name the service returned, which may
    // differ from the typed one. Folders made before a later call fails are not removed.
    at = join_path(at, folder.value("name", ""));
    created.push_back(std::move(folder));
  }
  return at;
}

// The parent folder of a new record at `path`: it must exist, or is made
// with `parents`.
Result<std::string> parent_for(const Context& ctx, const Catalog& catalog, const std::string& parent, bool parents,
                               json& created) {
  if (catalog.folder_exists(parent)) return parent;
  if (!parents) return fail(Exit::NotFound, "no folder at " + parent + " (-p creates it)");
  return make_folders(ctx, catalog, parent, true, created);
}

// Asks on a terminal; without one refuses unless `yes`.
Result<void> agree(const Context& ctx, const std::string& what, bool yes) {
  // The notice goes to the error stream even with `yes`, which keeps standard output for the
  // result, such as JSON.
  ctx.err << what << '\n';
  if (yes) return {};
  if (!ctx.stdin_tty) return fail(Exit::Usage, "not confirmed: no terminal to ask on (pass --yes to go ahead)");
  if (!ctx.confirm("Go ahead?")) return fail(Exit::Usage, "not confirmed; nothing changed");
  return {};
}

std::string plural(std::size_t n, const char* word) {
  // Adds an "s" for any number but one: "0 topics", "1 topic", "2 topics".
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void report(const Context& ctx, const json& record, const std::string& verb) {
  if (ctx.json) return ctx.emit(record);
  ctx.out << verb << ' ' << join_path(record.value("parent_path", ""), record.value("name", "")) << " @"
          << record.value("sid", "") << '\n';
}

}  // namespace

Result<void> mkdir_command(const Context& ctx, const std::string& path, bool parents) {
  const std::string wanted = normalize_path(path);
  // The '@' test looks at the path as typed. Output here puts '@' before a sid, and a sid cannot
  // name a folder that is yet to be made.
  if (wanted.empty() || path.starts_with('@')) return fail(Exit::Usage, "mkdir needs a folder path");
  Catalog catalog = TRY(Catalog::load(ctx.client));
  // Stays empty when `parents` is set and every folder exists: the command then succeeds, with []
  // as JSON and no plain output.
  json created = json::array();
  TRY(make_folders(ctx, catalog, wanted, parents, created));
  if (ctx.json) {
    ctx.emit(created);
  } else {
    for (const json& f : created) report(ctx, f, "created");
  }
  return {};
}

Result<void> new_command(const Context& ctx, const std::string& path, bool parents, const std::string& input) {
  const std::string wanted = normalize_path(path);
  if (wanted.empty() || path.starts_with('@')) return fail(Exit::Usage, "new needs a topic path");
  std::string content;
  // The input is read before anything is created, so input that cannot be read leaves no empty
  // topic or new parent folders behind.
  if (!input.empty()) content = TRY(internal::read_input(ctx, input));
  Catalog catalog = TRY(Catalog::load(ctx.client));
  auto [parent, name] = split_path(wanted);
  json created = json::array();
  parent = TRY(parent_for(ctx, catalog, parent, parents, created));
  json topic = TRY(ctx.client.call({voice("create_topic"), {{"name", name}, {"parent_path", parent}}}));
  // Creating and filling are two calls. If the second fails, the topic stays without the content;
  // without content the second is skipped and the first call's record is reported.
  if (!content.empty()) {
    topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", topic.value("sid", "")}, {"content", content}}}));
  }
  report(ctx, topic, "created");
  return {};
}

Result<void> write_command(const Context& ctx, const std::string& path, const std::string& input) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Topic));
  // The topic is resolved first, so a wrong path fails before input is consumed. Unlike in
  // new_command, empty input is sent too and replaces the content with nothing.
  const std::string content = TRY(internal::read_input(ctx, input.empty() ? "-" : input));
  json topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", at.sid()}, {"content", content}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

Result<void> mv_command(const Context& ctx, const std::string& source, const std::string& dest) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry from = TRY(catalog.resolve(source, Want::Any));
  if (from.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be moved");
  std::string parent, name = from.name();
  // An existing folder as destination means moving into it under the old name: a/x to folder b
  // gives b/x. If nothing is found there, the last component becomes the new name, so a/x to b/y
  // needs folder b and ends as b/y.
  if (auto into = catalog.resolve(dest, Want::Folder)) {
    parent = into->path;
  } else if (into.error().exit != Exit::NotFound || dest.starts_with('@')) {
    return std::unexpected(into.error());
  } else {
    std::tie(parent, name) = split_path(normalize_path(dest));
    if (!catalog.folder_exists(parent)) return fail(Exit::NotFound, "no folder at " + parent);
  }
  const bool folder = from.kind == Kind::Folder;
  const std::string sid_key = folder ? "folder_sid" : "topic_sid";
  json record = *from.record;
  // Moving and renaming are separate calls, each made when that part changes: a/x to a/y just
  // renames. The sid identifies the record in both, so the rename works after the move. If the
  // rename fails, the record stays in its new folder under its old name.
  if (parent != from.parent_path()) {
    record = TRY(ctx.client.call({voice(folder ? "move_folder" : "move_topic"), {{sid_key, from.sid()}, {"dest_path", parent}}}));
  }
  if (name != from.name()) {
    record = TRY(ctx.client.call({voice(folder ? "rename_folder" : "rename_topic"), {{sid_key, from.sid()}, {"new_name", name}}}));
  }
  report(ctx, record, "now");
  return {};
}

Result<void> rm_command(const Context& ctx, const std::string& path, bool recursive, bool yes) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be removed");
  if (at.kind == Kind::Topic) {
    // A topic is deleted without a question; `recursive` and `yes` matter for folders alone.
    TRY(ctx.client.call({voice("delete_topic"), {{"topic_sid", at.sid()}}}));
  } else {
    if (!recursive) return fail(Exit::Usage, at.path + " is a folder (rm -r removes it with everything below)");
    const Catalog::Subtree below = catalog.subtree(at.path);
    // The subtree's folder list is raised by one for the folder itself: with two folders below it,
    // the notice says "3 folders". TRY leaves the command on a refusal, before the delete call.
    TRY(agree(ctx, "This removes " + at.path + ": " + plural(below.folders.size() + 1, "folder") + ", " +
                       plural(below.topics.size(), "topic") + ", " + plural(below.audio_files, "audio file") + ".",
              yes));
    TRY(ctx.client.call({voice("delete_folder"), {{"folder_sid", at.sid()}}}));
  }
  if (ctx.json) ctx.emit(json{{"removed", at.path}, {"sid", at.sid()}});
  return {};
}

Result<void> reset_command(const Context& ctx, const std::string& path, bool yes) {
  Catalog catalog = TRY(Catalog::load(ctx.client));
  Entry at = TRY(catalog.resolve(path, Want::Topic));
  const json& t = *at.record;
  // The notice sums up what the loaded record holds, the content in bytes, and has to be agreed to
  // before reset_topic is called.
  TRY(agree(ctx, "This empties " + at.path + ": its content (" + std::to_string(t.value("content", "").size()) +
                     " bytes), " + plural(t.value("audio_files", json::array()).size(), "audio file") + ", " +
                     plural(t.value("transforms", json::array()).size(), "transform") + ".",
            yes));
  json topic = TRY(ctx.client.call({voice("reset_topic"), {{"topic_sid", at.sid()}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl
