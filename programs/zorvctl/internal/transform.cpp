// transform and styles: a topic's content rewritten in a style by the
// service's provider, and the styles there are.

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"
#include "zorvctl/internal/data_dir.hpp"
#include "zorvctl/internal/interface_document.hpp"

namespace zorvctl::internal {

using nlohmann::json;

namespace {

// Draws "⠋ transforming PATH (summary) 3.2 s" over and over on err.
void draw_spinner(const Context& ctx, const std::string& what, std::chrono::milliseconds elapsed) {
  // Each frame stays for 100 ms, and ten frames make a turn. At 3200 ms the index is 32 % 10 = 2,
  // the third frame, beside the text "3.2 s".
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(elapsed.count()) / 1000.0);
  // The carriage return and erase sequence redraw the same line, so nothing of a longer text is
  // left behind. With no newline to end it, the line needs the flush to appear at once.
  ctx.err << "\r\x1b[K" << kFrames[(elapsed.count() / 100) % 10] << ' ' << what << ' ' << seconds << std::flush;
}

// What to do when the service has no key for any provider of the model.
constexpr std::string_view kKeyHint =
    "\nhint: the service has no key for a provider of this model. Give it one in its environment "
    "(OPENROUTER_API_KEY, SAMBANOVA_API_KEY, GROQ_API_KEY or DEEPINFRA_API_KEY) or as the credential file "
    "$CREDENTIALS_DIRECTORY/<VARIABLE> (LoadCredential=<VARIABLE>:<key file> in its unit), then restart it";

// Longer than the service's worst case: three attempts on every provider.
constexpr std::chrono::minutes kTransformLimit{15};

}  // namespace

Result<void> transform_command(const Context& ctx, const std::string& path, const std::string& style, bool quiet) {
  // The styles are fetched before the topic is looked up, so a misspelt style ends as a usage
  // error that lists the choices, before the long call is made.
  const std::vector<std::string> styles = TRY(transform_styles(ctx));
  if (std::find(styles.begin(), styles.end(), style) == styles.end()) {
    std::string list;
    for (const std::string& s : styles) list += (list.empty() ? "" : ", ") + s;
    return fail(Exit::Usage, "unknown style " + style + " (one of: " + list + ")");
  }
  const Entry at = TRY(lookup(ctx.client, path, Want::Topic));
  WaitOptions wait{kTransformLimit, {}};
  const std::string what = "transforming " + at.path + " (" + style + ")";
  // The callback holds ctx and what by reference, so both must outlive the call below. It is set
  // only when stderr is a terminal, which keeps control sequences out of redirected output.
  if (ctx.stderr_tty) wait.on_tick = [&](std::chrono::milliseconds elapsed) { draw_spinner(ctx, what, elapsed); };
  auto topic = ctx.client.call({voice("transform_content"), {{"topic_sid", at.sid()}, {"style", style}}}, wait);
  // Wipes the last spinner line before an error or the result is shown.
  if (ctx.stderr_tty) ctx.err << "\r\x1b[K" << std::flush;
  if (!topic) {
    Error error = topic.error();
    // The case is recognised by the wording of the service's message, so the hint depends on that
    // phrase staying the same.
    if (error.detail.find("not available on any configured provider") != std::string::npos) error.detail += kKeyHint;
    return std::unexpected(std::move(error));
  }
  const TopicRecord transformed = TRY(read_topic(*topic));
  // A successful call is not enough: the returned topic must also list a transform of this style,
  // or the command fails.
  auto entry = std::ranges::find(transformed.transforms, style, &TransformEntry::style);
  if (entry == transformed.transforms.end())
    return fail(Exit::Service, "the service recorded no " + style + " transform");
  std::string markdown;
  // With quiet and no JSON the text is not read, so the data directory is not needed. JSON output
  // carries the text even when quiet is set.
  if (!quiet || ctx.json) {
    const auto data = TRY(data_dir(ctx, at.sid()));
    markdown = TRY(transform_text(data, at.sid(), *entry));
  }
  if (ctx.json) {
    ctx.emit(json{{"style", style}, {"markdown", markdown}, {"topic", *topic}});
  } else if (!quiet) {
    ctx.out << markdown;
    // Ends the output with a newline without doubling one that is there; empty text prints as a
    // single newline.
    if (!markdown.ends_with('\n')) ctx.out << '\n';
  }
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
