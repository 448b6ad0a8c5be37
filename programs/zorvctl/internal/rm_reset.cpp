// rm and reset: what removes records or empties a topic, confirmed first.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// Asks on a terminal; without one refuses unless `yes`.
Result<void> agree(const Context& ctx, const std::string& what, bool yes) {
  // The statement goes to err even with `yes`, so a script's log still shows what was about to go,
  // and out stays free for the --json answer.
  ctx.err << what << '\n';
  if (yes) return {};
  if (!ctx.stdin_tty) return fail(Exit::Usage, "not confirmed: no terminal to ask on (pass --yes to go ahead)");
  if (!ctx.confirm("Go ahead?")) return fail(Exit::Usage, "not confirmed; nothing changed");
  return {};
}

}  // namespace

// Looks the path up first, since the service deletes by sid and not by path. A path of kind
// Missing has records below it but no record of its own, hence no sid to delete by.
Result<void> rm_command(const Context& ctx, const std::string& path, bool recursive, bool yes) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "the root cannot be removed");
  if (at.kind == Kind::Missing)
    return fail(Exit::Usage, "no folder has the path " + at.path + " (remove what is below it)");
  if (at.kind == Kind::Topic) {
    TRY(ctx.client.call({voice("delete_topic"), {{"topic_sid", at.sid()}}}));
  } else {
    // The kind is known only after the lookup, so a folder without -r is turned away here, before
    // the whole catalog is loaded.
    if (!recursive) return fail(Exit::Usage, at.path + " is a folder (rm -r removes it with everything below)");
    const Catalog catalog = TRY(Catalog::load(ctx.client));
    const Catalog::Subtree below = catalog.subtree(at.path);
    // The catalog serves only to word this question. The + 1 counts the folder itself: with two
    // folders below it the text says "3 folders". A refusal returns here, ahead of the delete
    // call.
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
  // Want::Topic makes lookup give a topic, which this dereference relies on; `t` refers into `at`
  // and must not outlive it.
  const TopicRecord& t = *at.topic;
  TRY(agree(ctx,
            "This empties " + at.path + ": its content (" + std::to_string(t.content.size()) + " bytes), " +
                plural(t.audio_files.size(), "audio file") + ", " + plural(t.transforms.size(), "transform") + ".",
            yes));
  json topic = TRY(ctx.client.call({voice("reset_topic"), {{"topic_sid", at.sid()}}}));
  if (ctx.json) ctx.emit(topic);
  return {};
}

}  // namespace zorvctl::internal
