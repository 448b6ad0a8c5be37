#pragma once
// The commands of zorvctl, each a function of the Context and its parsed
// arguments. Output goes to ctx.out (one JSON value with --json); a failure
// is returned, never printed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/command_context.hpp"

namespace zorvctl::internal {

// Browsing.
Result<void> status_command(const Context& ctx);
// `levels` deep (0: all of it).
Result<void> tree_command(const Context& ctx, const std::string& path, int levels);
Result<void> ls_command(const Context& ctx, const std::string& path, bool long_form);
Result<void> show_command(const Context& ctx, const std::string& path);
Result<void> cat_command(const Context& ctx, const std::string& path, const std::optional<std::string>& transform);
// The stored transcript of `recording` (default: the topic's only one).
Result<void> cat_transcript_command(const Context& ctx, const std::string& path, const std::string& recording);
Result<void> styles_command(const Context& ctx);

struct GrepArgs {
  std::string pattern;
  std::string path;
  bool ignore_case = false;
  bool transforms = false;
};
Result<void> grep_command(const Context& ctx, const GrepArgs& args);

struct SearchArgs {
  std::string query;
  std::string path;  // the folder to search under; empty for everything
  std::uint64_t limit = 20;
};
// Prints "path: snippet" per hit, the match highlighted on a terminal (between
// « and » otherwise); exit status 1 when nothing matched.
Result<void> search_command(const Context& ctx, const SearchArgs& args);

// Changing the tree. `input` is a file name, "-" for standard input, or
// empty for none.
Result<void> mkdir_command(const Context& ctx, const std::vector<std::string>& paths, bool parents);
Result<void> new_command(const Context& ctx, const std::string& path, bool parents, const std::string& input);
// Refuses empty input unless `allow_empty`.
Result<void> write_command(const Context& ctx, const std::string& path, const std::string& input, bool allow_empty);
Result<void> edit_command(const Context& ctx, const std::string& path);
Result<void> mv_command(const Context& ctx, const std::string& source, const std::string& dest);
Result<void> rm_command(const Context& ctx, const std::string& path, bool recursive, bool yes);
Result<void> reset_command(const Context& ctx, const std::string& path, bool yes);
Result<void> transform_command(const Context& ctx, const std::string& path, const std::string& style, bool quiet);

// Audio files and their transcription.
struct TranscribeOptions {
  std::string engine;        // empty: the service's choice
  std::string language;      // empty: the service's default
  std::string content_mode;  // "append", "none", or empty: the service's default (fill an empty content)
};
Result<void> audio_path_command(const Context& ctx, const std::string& path);
Result<void> audio_ls_command(const Context& ctx, const std::string& path);
// The format is `format`, else told from the file's first bytes; with
// `transcribe`, the recording is then transcribed as by transcribe_command.
Result<void> audio_add_command(const Context& ctx, const std::string& path, const std::string& file,
                               const std::string& format, const std::optional<TranscribeOptions>& transcribe);
// Transcribes `recording` (default: the topic's only one), with a progress
// bar on a terminal; prints the text.
Result<void> transcribe_command(const Context& ctx, const std::string& path, const std::string& recording,
                                const TranscribeOptions& options);
Result<void> audio_rm_command(const Context& ctx, const std::string& path, const std::string& name);

// Files in and out.
// export refuses a non-empty `to` unless `force`; import makes `into` (and
// its missing parents) when it names no folder.
Result<void> export_command(const Context& ctx, const std::string& path, const std::string& to, bool audio, bool force);
Result<void> import_command(const Context& ctx, const std::string& dir, const std::string& into);

// The web page's address with its token (zorv_voice_web --print-url);
// `open` hands it to xdg-open as well.
Result<void> web_command(const Context& ctx, bool open);

// Anything else.
Result<void> rpc_command(const Context& ctx, const std::string& method, const std::vector<std::string>& params);
// One command of the command line, as completion scripts need it.
struct CommandSpec {
  std::string name;                  // "ls", "audio add"
  std::vector<std::string> options;  // "-l", "--long", …
  std::vector<std::string> valued;   // those of them that take a value
};
// The script completes for "zorvctl" and for `program` (the name zorvctl
// was run by), and runs the program by the name typed.
Result<void> completion_command(const Context& ctx, const std::string& shell, const std::vector<CommandSpec>& commands,
                                const std::vector<std::string>& global_options, const std::string& program);
// The paths one level below the folder part of `word` that start with
// `word`, one a line (folders with a trailing "/"), for completion.
Result<void> paths_command(const Context& ctx, const std::string& word);

}  // namespace zorvctl::internal
