// mv: a folder or topic moved into a folder, renamed, or both.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/change_report.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// The name, path and sid of the folder or topic a move or rename answered.
struct Moved {
  std::string name, path, sid;
};

Result<Moved> read_moved(const json& sent, Kind kind) {
  if (kind == Kind::Folder) {
    const FolderRecord f = TRY(read_folder(sent));
    return Moved{f.name, join_path(f.parent_path, f.name), f.sid};
  }
  const TopicRecord t = TRY(read_topic(sent));
  return Moved{t.name, join_path(t.parent_path, t.name), t.sid};
}

}  // namespace

Result<void> mv_command(const Context& ctx, const std::string& source, const std::string& dest) {
  const Entry from = TRY(lookup(ctx.client, source, Want::Any));
  if (from.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be moved");
  if (from.kind == Kind::Missing)
    return fail(Exit::Usage, "no folder has the path " + from.path + " (nothing to move)");
  std::string parent, name = from.name();
  if (auto into = lookup(ctx.client, dest, Want::Folder)) {
    parent = into->path;
  } else if (into.error().exit != Exit::NotFound || dest.starts_with('@')) {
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
    if (!there && there.error().exit != Exit::NotFound && there.error().exit != Exit::Usage) {
      return std::unexpected(there.error());
    }
  }
  const bool folder = from.kind == Kind::Folder;
  const std::string sid_key = folder ? "folder_sid" : "topic_sid";
  json sent = *from.sent;
  if (parent != from.parent_path()) {
    sent = TRY(ctx.client.call(
        {voice(folder ? "move_folder" : "move_topic"), {{sid_key, from.sid()}, {"dest_path", parent}}}));
  }
  const bool renamed = name != from.name();
  if (renamed) {
    sent = TRY(ctx.client.call(
        {voice(folder ? "rename_folder" : "rename_topic"), {{sid_key, from.sid()}, {"new_name", name}}}));
  }
  const Moved now = TRY(read_moved(sent, from.kind));
  if (renamed) note_rewrite(ctx, name, now.name);
  report(ctx, sent, now.path, now.sid, "now");
  return {};
}

}  // namespace zorvctl::internal
