// status, tree, ls, show, cat (content, transform, transcript), styles.

#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/support.hpp"
#include "zorvctl/internal/transcription.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// An absent list counts as 0, because value() then gives an empty array. The count comes back as a
// JSON number, so callers that format it need get<std::size_t>().
json count_or_zero(const json& record, const char* list) { return record.value(list, json::array()).size(); }

// A missing folder (records are filed there, but no folder has its path) is
// marked as such.
std::string folder_label(const Context& ctx, const Entry& e) {
  if (e.kind == Kind::Missing) return ctx.paint(e.name() + "/", "2;34") + " (no folder)";
  return ctx.paint(e.name() + "/", "1;34");
}

std::string label(const Context& ctx, const Entry& e) {
  return e.kind == Kind::Topic ? e.name() : folder_label(ctx, e);
}

// One ls line or --json object.
json ls_json(const Entry& e) {
  // A missing folder has kind "folder" too; what tells it apart is "missing": true and the absent
  // sid. Its record must not be read, which is why the counts below are taken for topics only.
  json out = {
      {"kind", e.kind == Kind::Topic ? "topic" : "folder"}, {"name", e.name()}, {"path", e.path}, {"sid", e.sid()}};
  if (e.kind == Kind::Missing) {
    out.erase("sid");
    out["missing"] = true;
  }
  if (e.kind == Kind::Topic) {
    // This is the length in bytes, not characters: a UTF-8 "é" counts as 2.
    out["content_length"] = e.record->value("content", "").size();
    out["audio_files"] = count_or_zero(*e.record, "audio_files");
    out["transforms"] = count_or_zero(*e.record, "transforms");
  }
  return out;
}

// Shared by the header and the entry lines of ls, so that their columns line up. Every field is a
// string, which lets the same format take a number, a "-" or a heading.
constexpr const char* kLongFormat = "%-7s %9s %5s %5s  ";

void print_ls_line(const Context& ctx, const Entry& e, bool long_form) {
  if (!long_form) {
    ctx.out << label(ctx, e) << '\n';
    return;
  }
  char line[96];
  // The sid is shown with its "@", the form that can be typed back in place of a path.
  const std::string sid = e.kind == Kind::Missing ? "-" : "@" + e.sid();
  if (e.kind == Kind::Topic) {
    std::snprintf(line, sizeof line, kLongFormat, sid.c_str(),
                  std::to_string(e.record->value("content", "").size()).c_str(),
                  std::to_string(count_or_zero(*e.record, "audio_files").get<std::size_t>()).c_str(),
                  std::to_string(count_or_zero(*e.record, "transforms").get<std::size_t>()).c_str());
  } else {
    std::snprintf(line, sizeof line, kLongFormat, sid.c_str(), "-", "-", "-");
  }
  ctx.out << line << label(ctx, e) << '\n';
}

// The folders, missing folders and topics directly under `path`.
std::vector<Entry> children_of(const Catalog& catalog, const std::string& path) {
  // The order is folders, then missing folders, then topics; the tree and its JSON form both take
  // it from here. The loops below run over temporary vectors, so their entries can be moved out.
  std::vector<Entry> children = catalog.subfolders(path);
  for (Entry& m : catalog.missing_in(path)) children.push_back(std::move(m));
  for (Entry& t : catalog.topics_in(path)) children.push_back(std::move(t));
  return children;
}

// Draws the folders and topics below `path`, each line behind `prefix`,
// down to `levels` levels (0: no limit).
void draw_tree(const Context& ctx, const Catalog& catalog, const std::string& path, const std::string& prefix,
               int levels, std::size_t& folders, std::size_t& topics) {
  // The recursion goes by path and not by record, so records filed below a missing folder are
  // drawn too. The two counters are shared by the whole recursion and must start at 0 in the
  // caller.
  const std::vector<Entry> children = children_of(catalog, path);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Entry& e = children[i];
    const bool last = i + 1 == children.size();
    ctx.out << prefix << (last ? "└── " : "├── ") << label(ctx, e) << '\n';
    if (e.kind == Kind::Topic) {
      ++topics;
      continue;
    }
    // A missing folder is drawn but not counted, since no folder record stands behind it.
    if (e.kind == Kind::Folder) ++folders;
    // The stop is at exactly 1. With levels 2 the children are drawn with 1 and go no deeper; with
    // 0 the value runs on to -1, -2 and so on, never meets 1, and the whole tree is drawn. The bar
    // in the prefix joins this entry to its next sibling; below the last sibling there is nothing
    // to join, so blanks take its place.
    if (levels != 1) draw_tree(ctx, catalog, e.path, prefix + (last ? "    " : "│   "), levels - 1, folders, topics);
  }
}

json tree_json(const Catalog& catalog, const std::string& path, int levels) {
  json children = json::array();
  for (const Entry& e : children_of(catalog, path)) {
    json node = ls_json(e);
    // Follows the level rule of draw_tree. A folder cut off by the limit has no "children" key,
    // while an empty folder that was visited has an empty array, so a reader can tell the two
    // apart.
    if (e.kind != Kind::Topic && levels != 1) node["children"] = tree_json(catalog, e.path, levels - 1);
    children.push_back(std::move(node));
  }
  return children;
}

// Counts the steps from space to non-space, so runs of spaces and spaces at either end add
// nothing: "a  bc\n" gives 2, one at the a and one at the b. Only the four ASCII characters tested
// here separate words.
std::size_t word_count(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    words += !space && !in_word ? 1 : 0;
    in_word = !space;
  }
  return words;
}

// One line per recording that has a transcript: the recording, engine,
// duration and word count (or why it cannot be read).
Result<json> transcripts_of(const Context& ctx, const Entry& topic) {
  json listed = json::array();
  for (const json& a : topic.record->value("audio_files", json::array())) {
    const std::string filename = a.value("filename", "");
    auto t = ctx.client.call({voice("get_transcript"), {{"topic_sid", topic.sid()}, {"filename", filename}}});
    // NotFound means that the recording has no transcript, which is normal, so it is left out of
    // the list.
    if (!t && t.error().exit == Exit::NotFound) continue;
    // Errors other than Service, such as an unreachable socket, are not about this one transcript
    // and end the whole listing. A Service error is noted beside its recording below, so that one
    // unreadable transcript does not hide the others.
    if (!t && t.error().exit != Exit::Service) return std::unexpected(std::move(t).error());
    if (!t) {
      listed.push_back({{"recording", filename}, {"error", t.error().message()}});
      continue;
    }
    listed.push_back({{"recording", filename},
                      {"engine", t->value("engine", "")},
                      {"duration", t->value("duration", 0.0)},
                      {"words", word_count(t->value("text", ""))}});
  }
  return listed;
}

}  // namespace

Result<void> status_command(const Context& ctx) {
  json health = json::parse(TRY(ctx.client.get("/health")), nullptr, false);
  Catalog catalog = TRY(Catalog::load(ctx.client));
  json out = {{"service", health.value("service", "")}, {"status", health.value("status", "")},
              {"version", health.value("version", "")}, {"socket", ctx.client.socket().string()},
              {"folders", catalog.folders().size()},    {"topics", catalog.topics().size()}};
  // A service without the method (an older one) shows no device.
  auto device = ctx.client.call({voice("device_status")});
  // The error of a failed call is dropped on purpose: status still succeeds and only leaves the
  // device out.
  if (device) out["device"] = *device;
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  // Strings are taken out with get, because streaming a JSON string prints its quotes. The two
  // counts are numbers and can be streamed as they are.
  ctx.out << "service  " << out["service"].get<std::string>() << ' ' << out["version"].get<std::string>() << " ("
          << out["status"].get<std::string>() << ")\n"
          << "socket   " << out["socket"].get<std::string>() << '\n'
          << "folders  " << out["folders"] << '\n'
          << "topics   " << out["topics"] << '\n';
  if (device && device->value("shared", false)) {
    ctx.out << "device   " << device->value("contributor_id", 0) << " of " << device->value("num_contributors", 1)
            << (device->value("adopts_conflict_copies", false) ? " (adopts conflict copies)" : "") << '\n';
    // If the key is absent, operator[] adds it as null, which has size 0 and gives the loop below
    // nothing to do.
    const auto& copies = (*device)["conflict_copies"];
    ctx.out << "conflict copies waiting  " << copies.size() << '\n';
    for (const auto& copy : copies) ctx.out << "  " << copy.get<std::string>() << '\n';
  }
  return {};
}

Result<void> tree_command(const Context& ctx, const std::string& path, int levels) {
  // 0 passes this test because draw_tree and tree_json take it as no limit.
  if (levels < 0) return fail(Exit::Usage, "-L needs a number of levels of at least 1");
  Catalog catalog = TRY(Catalog::load(ctx.client));
  auto resolved = catalog.resolve(path, Want::Folder);
  // resolve knows only paths that have a record, so a missing folder comes back as NotFound and
  // gets a second try here. A sid is left out, because a missing folder has none.
  if (!resolved && resolved.error().exit == Exit::NotFound && !path.starts_with('@')) {
    // A missing folder is drawn like a folder.
    const std::string at = normalize_path(path);
    // Missing folders are kept under their parent: for a/b the candidates are those of "a", and
    // the one whose full path is a/b replaces the error. With no match the NotFound error stays
    // and is returned below.
    for (Entry& m : catalog.missing_in(split_path(at).first)) {
      if (m.path == at) resolved = std::move(m);
    }
  }
  // The entry may point into catalog, so catalog has to live until the end of this function.
  const Entry root = TRY(std::move(resolved));
  if (ctx.json) {
    ctx.emit(tree_json(catalog, root.path, levels));
    return {};
  }
  ctx.out << (root.path.empty() ? std::string(".") : ctx.paint(root.path + "/", "1;34")) << '\n';
  std::size_t folders = 0, topics = 0;
  draw_tree(ctx, catalog, root.path, "", levels, folders, topics);
  ctx.out << '\n' << plural(folders, "folder") << ", " << plural(topics, "topic") << '\n';
  return {};
}

Result<void> ls_command(const Context& ctx, const std::string& path, bool long_form) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  std::vector<Entry> listed;
  // A topic has no children, so ls lists the topic itself, as ls does for a file. For a folder the
  // resolved at.path is used and not the typed text, which may be a sid.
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
  // The header is for a terminal only, so output sent to a pipe or file holds nothing but entries.
  if (long_form && ctx.stdout_tty) {
    char header[96];
    std::snprintf(header, sizeof header, kLongFormat, "SID", "BYTES", "AUDIO", "XFORM");
    ctx.out << header << "NAME\n";
  }
  for (const Entry& e : listed) print_ls_line(ctx, e, long_form);
  return {};
}

Result<void> show_command(const Context& ctx, const std::string& path) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Any));
  if (at.kind == Kind::Root) return fail(Exit::Usage, "show needs a folder or a topic, not the root");
  if (at.kind != Kind::Topic) {
    std::size_t folders = 0, topics = 0;
    // Direct children only. Missing subfolders count as folders here, unlike in the total that
    // tree prints.
    for (const Entry& e : TRY(children(ctx.client, at.path))) (e.kind == Kind::Topic ? topics : folders) += 1;
    const bool missing = at.kind == Kind::Missing;
    // A missing folder has no record to copy, so a small object stands in for it; at.record is
    // read only in the other case. The fields set below are added to this copy, not to the
    // catalog's record.
    json out = missing ? json{{"name", at.name()}, {"path", at.path}, {"missing", true}} : *at.record;
    out["path"] = at.path;
    out["kind"] = "folder";
    out["folders"] = folders;
    out["topics"] = topics;
    if (ctx.json) {
      ctx.emit(out);
      return {};
    }
    ctx.out << "name:        " << at.name() << "\npath:        " << at.path << "\nsid:         "
            << (missing ? "- (no folder has this path; records are filed below it)" : "@" + at.sid())
            << "\nkind:        folder\nfolders:     " << folders << "\ntopics:      " << topics << '\n';
    return {};
  }
  json out = *at.record;
  out["path"] = at.path;
  out["kind"] = "topic";
  // Asks the service once per recording, before anything is printed, so an error that ends the
  // listing leaves no half-printed topic.
  out["transcripts"] = TRY(transcripts_of(ctx, at));
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  ctx.out << "name:        " << at.name() << "\npath:        " << at.path << "\nsid:         @" << at.sid() << '\n';
  ctx.out << "audio files:";
  for (const json& a : out.value("audio_files", json::array())) {
    ctx.out << "\n  " << a.value("filename", "") << " (" << a.value("format", "") << ", " << a.value("size", 0)
            << " bytes)";
  }
  ctx.out << "\ntranscripts:";
  for (const json& t : out["transcripts"]) {
    if (t.contains("error")) {
      ctx.out << "\n  " << t.value("recording", "") << " (" << t.value("error", "") << ")";
      continue;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", t.value("duration", 0.0));
    ctx.out << "\n  " << t.value("recording", "") << " (" << t.value("engine", "") << ", " << seconds << ", "
            << plural(t.value("words", std::size_t{0}), "word") << ")";
  }
  ctx.out << "\ntransforms:";
  for (const json& t : out.value("transforms", json::array())) {
    ctx.out << "\n  " << t.value("style", "") << " (" << t.value("filename", "") << ", " << t.value("size", 0)
            << " bytes)";
  }
  ctx.out << "\ncontent:\n" << out.value("content", "");
  // Makes the output end in a newline whatever the content does; empty content gives one blank
  // line.
  if (!out.value("content", "").ends_with('\n')) ctx.out << '\n';
  return {};
}

Result<void> cat_command(const Context& ctx, const std::string& path, const std::optional<std::string>& transform) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  std::string text = at.record->value("content", "");
  if (transform) {
    const json transforms = at.record->value("transforms", json::array());
    // The style must match exactly, and the first transform that has it is taken.
    auto entry = std::find_if(transforms.begin(), transforms.end(),
                              [&](const json& t) { return t.value("style", "") == *transform; });
    if (entry == transforms.end()) return fail(Exit::NotFound, "no " + *transform + " transform of " + at.path);
    // The data directory is asked for only when a transform is wanted; plain content needs nothing
    // beyond the record.
    const auto data = TRY(data_dir(ctx, at.sid()));
    text = TRY(transform_text(ctx, data, at.sid(), *entry));
  }
  if (ctx.json) {
    ctx.emit(transform ? json{{"style", *transform}, {"markdown", text}} : json{{"content", text}});
  } else {
    ctx.out << text;
    // A transform is a Markdown file: it ends its last line. The content is
    // given byte for byte.
    if (transform && !text.empty() && !text.ends_with('\n')) ctx.out << '\n';
  }
  return {};
}

Result<void> cat_transcript_command(const Context& ctx, const std::string& path, const std::string& recording) {
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  const std::string filename = TRY(recording_of(at, recording));
  auto transcript = ctx.client.call({voice("get_transcript"), {{"topic_sid", at.sid()}, {"filename", filename}}});
  // Only NotFound is reworded, to name the command that makes a transcript. Other errors go on
  // unchanged, since transcribing would not be the answer to them.
  if (!transcript && transcript.error().exit == Exit::NotFound) {
    return fail(Exit::NotFound, "no transcript of " + at.path + " " + filename + " (zorvctl transcribe " + at.path +
                                    " " + filename + " makes one)");
  }
  if (!transcript) return std::unexpected(std::move(transcript).error());
  if (ctx.json) return ctx.emit(*transcript), Result<void>{};
  const std::string text = transcript->value("text", "");
  ctx.out << text;
  // Ends the last line for a terminal or a pipe, but an empty transcript prints nothing at all.
  if (!text.empty() && !text.ends_with('\n')) ctx.out << '\n';
  return {};
}

Result<void> styles_command(const Context& ctx) {
  std::vector<std::string> styles = TRY(transform_styles(ctx));
  if (ctx.json) {
    ctx.emit(styles);
    return {};
  }
  for (const std::string& s : styles) ctx.out << s << '\n';
  return {};
}

}  // namespace zorvctl::internal
