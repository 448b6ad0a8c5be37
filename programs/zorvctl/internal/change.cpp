// mkdir, new, write, mv, rm, reset: the commands that change the tree.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// Says so when the service stored a name other than the one typed (it
// replaces what names may not hold with "_").
void note_rewrite(const Context& ctx, std::string_view typed, const json& record) {
  const std::string stored = record.value("name", "");
  if (stored != typed) ctx.err << "zorvctl: \"" << typed << "\" is stored as \"" << stored << "\"\n";
}

// Creates the folders of `path` that do not exist (all of them with
// `parents`, else only the last); gives the full path of the last folder as
// the service named it and appends every created record to `created`.
Result<std::string> make_folders(const Context& ctx, const std::string& path, bool parents, json& created) {
  // New folders are made under `at`, not under the typed path: once the service has changed a
  // name, the parts after it must go below the stored one. `typed` serves the error message.
  std::string at;  // the existing or created folder so far, as the service names it
  std::string typed;
  std::size_t start = 0;
  // The search result is capped at the path's size, so the last part sets start to size + 1 and
  // ends the loop. For "a/b" start goes 0, 2, 4. An empty path runs once, with an empty name, and
  // gives "".
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    const bool last = slash == path.size();
    typed = join_path(typed, name);
    start = slash + 1;
    if (name.empty()) continue;
    // Without `parents` the last folder is not looked up: the create call is sent even if the path
    // exists, and the service's answer decides. With `parents` an existing folder is passed over.
    if (!(last && !parents) && TRY(folder_exists(ctx.client, join_path(at, name)))) {
      at = join_path(at, name);
      continue;
    }
    if (!last && !parents) return fail(Exit::NotFound, "no folder at " + typed + " (mkdir -p creates it)");
    json folder = TRY(ctx.client.call({voice("create_folder"), {{"name", name}, {"parent_path", at}}}));
    note_rewrite(ctx, name, folder);
    at = join_path(at, folder.value("name", ""));
    // Appended at once, so the caller still learns of the folders made before a later part fails.
    created.push_back(std::move(folder));
  }
  return at;
}

// The parent folder of a new record at `path`: it must exist, or is made
// with `parents`.
Result<std::string> parent_for(const Context& ctx, const std::string& parent, bool parents, json& created) {
  // A top-level record has the parent "", the root, and passes here. When folders are made, the
  // path returned can differ from `parent`, as the service may change names; the record must be
  // filed under the returned one.
  if (TRY(folder_exists(ctx.client, parent))) return parent;
  if (!parents) return fail(Exit::NotFound, "no folder at " + parent + " (-p creates it)");
  return make_folders(ctx, parent, true, created);
}

// Asks on a terminal; without one refuses unless `yes`.
Result<void> agree(const Context& ctx, const std::string& what, bool yes) {
  ctx.err << what << '\n';
  if (yes) return {};
  // Without a terminal nothing is read, so a script neither hangs on the question nor has its
  // piped input taken for the answer.
  if (!ctx.stdin_tty) return fail(Exit::Usage, "not confirmed: no terminal to ask on (pass --yes to go ahead)");
  if (!ctx.confirm("Go ahead?")) return fail(Exit::Usage, "not confirmed; nothing changed");
  return {};
}

// The path is built from the record, so it shows the name as stored rather than as typed.
void report(const Context& ctx, const json& record, const std::string& verb) {
  if (ctx.json) return ctx.emit(record);
  ctx.out << verb << ' ' << join_path(record.value("parent_path", ""), record.value("name", "")) << " @"
          << record.value("sid", "") << '\n';
}

}  // namespace

Result<void> mkdir_command(const Context& ctx, const std::vector<std::string>& paths, bool parents) {
  // Every argument is checked before the first folder is made, so a bad one leaves the tree
  // unchanged.
  for (const std::string& path : paths) {
    if (normalize_path(path).empty() || path.starts_with('@')) return fail(Exit::Usage, "mkdir needs folder paths");
  }
  json created = json::array();
  for (const std::string& path : paths) {
    const std::size_t before = created.size();
    // Not passed to TRY: folders made before a failure stay in the tree and have to be reported
    // before the error is returned.
    auto made = make_folders(ctx, normalize_path(path), parents, created);
    if (!ctx.json) {
      for (std::size_t i = before; i < created.size(); ++i) report(ctx, created[i], "created");
    }
    if (!made) {
      if (ctx.json) ctx.emit(created);
      return std::unexpected(made.error());
    }
  }
  if (ctx.json) ctx.emit(created);
  return {};
}

Result<void> new_command(const Context& ctx, const std::string& path, bool parents, const std::string& input) {
  const std::string wanted = normalize_path(path);
  if (wanted.empty() || path.starts_with('@')) return fail(Exit::Usage, "new needs a topic path");
  std::string content;
  // Read before the first call to the service, so an unreadable input leaves no empty topic or new
  // parent folder behind.
  if (!input.empty()) content = TRY(read_input(ctx, input));
  auto [parent, name] = split_path(wanted);
  json created = json::array();
  parent = TRY(parent_for(ctx, parent, parents, created));
  json topic = TRY(ctx.client.call({voice("create_topic"), {{"name", name}, {"parent_path", parent}}}));
  note_rewrite(ctx, name, topic);
  // The create call carries no content, so a second call saves it. If that one fails, the topic
  // stays, without the content.
  if (!content.empty()) {
    topic =
        TRY(ctx.client.call({voice("save_content"), {{"topic_sid", topic.value("sid", "")}, {"content", content}}}));
  }
  report(ctx, topic, "created");
  return {};
}

Result<void> write_command(const Context& ctx, const std::string& path, const std::string& input, bool allow_empty) {
  // Looked up before the input is read, so a wrong path fails without waiting for standard input.
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  // No input name means standard input here, while new_command takes it as no content.
  const std::string content = TRY(read_input(ctx, input.empty() ? "-" : input));
  if (content.empty() && !allow_empty) {
    return fail(Exit::Usage, "the input is empty; nothing written (--allow-empty empties the topic)");
  }
  json topic = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", at.sid()}, {"content", content}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

Result<void> mv_command(const Context& ctx, const std::string& source, const std::string& dest) {
  const Entry from = TRY(lookup(ctx.client, source, Want::Any));
  if (from.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be moved");
  if (from.kind == Kind::Missing)
    return fail(Exit::Usage, "no folder has the path " + from.path + " (nothing to move)");
  std::string parent, name = from.name();
  // If dest is a folder, the record goes into it under its own name; if nothing is found there,
  // dest is the new path itself. "mv Work/Idea Notes" gives Notes/Idea when Notes is a folder, and
  // a top-level Notes when nothing has that path.
  if (auto into = lookup(ctx.client, dest, Want::Folder)) {
    parent = into->path;
  } else if (into.error().exit != Exit::NotFound || dest.starts_with('@')) {
    // Several folders at dest or a failed call end the move here, and so does an unknown @sid,
    // which cannot serve as a new path.
    return std::unexpected(into.error());
  } else {
    std::tie(parent, name) = split_path(normalize_path(dest));
    if (!TRY(folder_exists(ctx.client, parent))) return fail(Exit::NotFound, "no folder at " + parent);
  }
  // Two records of one path could no longer be told apart by it.
  const std::string target = join_path(parent, name);
  // A folder may take the path of a missing folder: the records filed there
  // get their folder.
  if (target != from.path) {
    auto there = lookup(ctx.client, target, Want::Any);
    const bool taken = there ? !(there->kind == Kind::Missing && from.kind == Kind::Folder)
                             : there.error().exit == Exit::Usage;  // several records there
    if (taken) return fail(Exit::Service, "destination exists: " + target);
    // NotFound is the one failure that shows the path to be free. After any other it is unknown
    // what lies there, so nothing is moved.
    if (!there && there.error().exit != Exit::NotFound && there.error().exit != Exit::Usage) {
      return std::unexpected(there.error());
    }
  }
  const bool folder = from.kind == Kind::Folder;
  const std::string sid_key = folder ? "folder_sid" : "topic_sid";
  json record = *from.record;
  // A new parent and a new name take one call each, both by sid, since the path changes in
  // between: Work/Idea to Notes/Plan passes through Notes/Idea. If the rename fails, the record
  // stays there. With neither changed, no call is made.
  if (parent != from.parent_path()) {
    record = TRY(ctx.client.call(
        {voice(folder ? "move_folder" : "move_topic"), {{sid_key, from.sid()}, {"dest_path", parent}}}));
  }
  if (name != from.name()) {
    record = TRY(ctx.client.call(
        {voice(folder ? "rename_folder" : "rename_topic"), {{sid_key, from.sid()}, {"new_name", name}}}));
    note_rewrite(ctx, name, record);
  }
  report(ctx, record, "now");
  return {};
}

Result<void> rm_command(const Context& ctx, const std::string& path, bool recursive, bool yes) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be removed");
  if (at.kind == Kind::Missing)
    return fail(Exit::Usage, "no folder has the path " + at.path + " (remove what is below it)");
  if (at.kind == Kind::Topic) {
    TRY(ctx.client.call({voice("delete_topic"), {{"topic_sid", at.sid()}}}));
  } else {
    if (!recursive) return fail(Exit::Usage, at.path + " is a folder (rm -r removes it with everything below)");
    // The whole tree is read just to count what the question names; the deletion itself is one
    // call with the folder's sid.
    const Catalog catalog = TRY(Catalog::load(ctx.client));
    const Catalog::Subtree below = catalog.subtree(at.path);
    // The subtree leaves out the folder itself, hence the + 1: with two folders below, it says "3
    // folders".
    TRY(agree(ctx,
              "This removes " + at.path + ": " + plural(below.folders.size() + 1, "folder") + ", " +
                  plural(below.topics.size(), "topic") + ", " + plural(below.audio_files, "audio file") + ".",
              yes));
    TRY(ctx.client.call({voice("delete_folder"), {{"folder_sid", at.sid()}}}));
  }
  if (ctx.json) ctx.emit(json{{"removed", at.path}, {"sid", at.sid()}});
  return {};
}

Result<void> reset_command(const Context& ctx, const std::string& path, bool yes) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const json& t = *at.record;
  // The size is in bytes of UTF-8, not characters: a lone "é" counts as 2. A field the record
  // lacks counts as empty. A refusal returns here, before the reset is sent.
  TRY(agree(ctx,
            "This empties " + at.path + ": its content (" + std::to_string(t.value("content", "").size()) +
                " bytes), " + plural(t.value("audio_files", json::array()).size(), "audio file") + ", " +
                plural(t.value("transforms", json::array()).size(), "transform") + ".",
            yes));
  json topic = TRY(ctx.client.call({voice("reset_topic"), {{"topic_sid", at.sid()}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl::internal
