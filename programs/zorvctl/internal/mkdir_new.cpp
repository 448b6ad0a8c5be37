// mkdir and new: folders and topics created, with their missing parents on
// request.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/change_report.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/input_files.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// The folders made so far, as the service sent them (for --json) and read.
struct Made {
  json sent = json::array();
  std::vector<FolderRecord> folders;
};

// Creates the folders of `path` that do not exist (all of them with
// `parents`, else only the last); gives the full path of the last folder as
// the service named it and appends every created record to `created`.
Result<std::string> make_folders(const Context& ctx, const std::string& path, bool parents, Made& created) {
  std::string at;  // the existing or created folder so far, as the service names it
  std::string typed;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    const bool last = slash == path.size();
    typed = join_path(typed, name);
    start = slash + 1;
    if (name.empty()) continue;
    if (!(last && !parents) && TRY(folder_exists(ctx.client, join_path(at, name)))) {
      at = join_path(at, name);
      continue;
    }
    if (!last && !parents) return fail(Exit::NotFound, "no folder at " + typed + " (mkdir -p creates it)");
    json sent = TRY(ctx.client.call({voice("create_folder"), {{"name", name}, {"parent_path", at}}}));
    FolderRecord folder = TRY(read_folder(sent));
    note_rewrite(ctx, name, folder.name);
    at = join_path(at, folder.name);
    created.sent.push_back(std::move(sent));
    created.folders.push_back(std::move(folder));
  }
  return at;
}

// The parent folder of a new record at `path`: it must exist, or is made
// with `parents`.
Result<std::string> parent_for(const Context& ctx, const std::string& parent, bool parents, Made& created) {
  if (TRY(folder_exists(ctx.client, parent))) return parent;
  if (!parents) return fail(Exit::NotFound, "no folder at " + parent + " (-p creates it)");
  return make_folders(ctx, parent, true, created);
}

}  // namespace

Result<void> mkdir_command(const Context& ctx, const std::vector<std::string>& paths, bool parents) {
  for (const std::string& path : paths) {
    if (normalize_path(path).empty() || path.starts_with('@')) return fail(Exit::Usage, "mkdir needs folder paths");
  }
  Made created;
  for (const std::string& path : paths) {
    const std::size_t before = created.folders.size();
    auto made = make_folders(ctx, normalize_path(path), parents, created);
    if (!ctx.json) {
      for (std::size_t i = before; i < created.folders.size(); ++i) {
        const FolderRecord& f = created.folders[i];
        report(ctx, created.sent[i], join_path(f.parent_path, f.name), f.sid, "created");
      }
    }
    if (!made) {
      if (ctx.json) ctx.emit(created.sent);
      return std::unexpected(made.error());
    }
  }
  if (ctx.json) ctx.emit(created.sent);
  return {};
}

Result<void> new_command(const Context& ctx, const std::string& path, bool parents, const std::string& input) {
  const std::string wanted = normalize_path(path);
  if (wanted.empty() || path.starts_with('@')) return fail(Exit::Usage, "new needs a topic path");
  std::string content;
  if (!input.empty()) content = TRY(read_input(ctx, input));
  auto [parent, name] = split_path(wanted);
  Made created;
  parent = TRY(parent_for(ctx, parent, parents, created));
  json sent = TRY(ctx.client.call({voice("create_topic"), {{"name", name}, {"parent_path", parent}}}));
  TopicRecord topic = TRY(read_topic(sent));
  note_rewrite(ctx, name, topic.name);
  if (!content.empty()) {
    sent = TRY(ctx.client.call({voice("save_content"), {{"topic_sid", topic.sid}, {"content", content}}}));
    topic = TRY(read_topic(sent));
  }
  report(ctx, sent, join_path(topic.parent_path, topic.name), topic.sid, "created");
  return {};
}

}  // namespace zorvctl::internal
