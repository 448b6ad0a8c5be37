/*
 * Builds the command line with CLI11 and runs the one command chosen. The add_ functions register
 * subcommands whose options write into a shared Args and whose callbacks store a function in a
 * shared Action. Parsing therefore only selects the work; run then makes a Context from the global
 * options and calls the action. Args, Globals and the action live in run and are held by reference
 * in the callbacks, so they must outlast both the parse and the call.
 */
#include "zorvctl/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "core/audio_format.hpp"
#include "core/edit_distance.hpp"
#include "core/result.hpp"
#include "core/socket_path.hpp"
#include "core/version.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl {
namespace {

using internal::Client;
using internal::CommandSpec;
using internal::Context;
using internal::TranscribeOptions;

using Action = std::function<Result<void>(const Context&)>;

// Filled by the parser and read by make_context, so the values count only once parsing is over.
struct Globals {
  std::string socket;
  bool json = false;
  bool no_color = false;
};

// Every argument the commands take; the subcommands' callbacks bind them
// into the action to run.
struct Args {
  // One field serves several commands, since a single command runs: `path2` is the RECORDING of
  // cat and transcribe but the DEST of mv, and `path` is a local directory for import.
  std::string path, path2, input, dash, style, pattern, to, into, file, format, method, shell;
  // Optional, so that a style left out can be told from one that was given.
  std::optional<std::string> transform;
  std::vector<std::string> params, paths;
  // 0 stands for no limit given; the option's check refuses it as a typed value.
  int levels = 0;
  // The default of search; its help text states the number too and must change with it.
  std::uint64_t limit = 20;
  bool allow_empty = false;
  bool long_form = false, parents = false, recursive = false, yes = false, quiet = false, ignore_case = false,
       transforms = false, audio = false;
  bool force = false;
  bool open = false;  // web --open
  // transcription
  std::string engine, language;
  bool append = false, no_content = false, transcribe = false, transcript = false;
};

// `-f FILE` or a lone "-" (standard input), or `fallback` when neither.
Result<std::string> input_of(const Args& a, const std::string& fallback) {
  // The parser takes whatever word stands in the INPUT place, so a file name given without -f is
  // refused here: "draft.md" gives "unexpected argument draft.md".
  if (!a.dash.empty() && a.dash != "-") return fail(Exit::Usage, "unexpected argument " + a.dash);
  if (!a.dash.empty() && !a.input.empty()) return fail(Exit::Usage, "give either -f FILE or -, not both");
  if (!a.input.empty()) return a.input;
  // The fallback decides what silence means: new passes an empty string, write passes "-" and so
  // reads standard input.
  return a.dash.empty() ? fallback : a.dash;
}

// Registers a subcommand that, when chosen, makes `bound` the action to run. The parent owns the
// returned pointer, which serves to add options.
CLI::App* command(CLI::App& parent, const char* name, const char* help, Action& action, Action bound) {
  CLI::App* sub = parent.add_subcommand(name, help);
  // `action` is held by reference and set during the parse. The work itself waits until the whole
  // line is read, so a global option typed after the command still takes effect.
  sub->callback([&action, bound = std::move(bound)] { action = bound; });
  return sub;
}

// The lambdas take `a` by reference because its fields are still empty when the commands are
// registered; a copy would keep them so.
void add_browse(CLI::App& app, Args& a, Action& act) {
  command(app, "status",
          "Service health and version, socket, number of folders and topics; on a shared store the device's id "
          "and the conflict copies waiting",
          act, [](const Context& c) { return internal::status_command(c); });
  auto* tree = command(app, "tree", "The folder tree with its topics", act,
                       [&a](const Context& c) { return internal::tree_command(c, a.path, a.levels); });
  tree->add_option("PATH", a.path, "Folder to start from (default: the root)");
  tree->add_option("-L,--level", a.levels, "Descend at most N levels")->check(CLI::PositiveNumber);
  auto* ls = command(app, "ls", "What is directly under PATH", act,
                     [&a](const Context& c) { return internal::ls_command(c, a.path, a.long_form); });
  ls->add_option("PATH", a.path, "Folder or topic (path or @sid)");
  ls->add_flag("-l,--long", a.long_form, "Show sid, content length, audio and transform counts");
  command(app, "show", "Name, path, sid, content, audio files and transforms", act,
          [&a](const Context& c) { return internal::show_command(c, a.path); })
      ->add_option("PATH", a.path, "Folder or topic")
      ->required();
  auto* cat = command(app, "cat", "The content of a topic, one transform's Markdown or a recording's transcript", act,
                      [&a](const Context& c) -> Result<void> {
                        // An empty RECORDING is passed on as it is, to stand for the topic's only
                        // one.
                        if (a.transcript) return internal::cat_transcript_command(c, a.path, a.path2);
                        // Checked when the action runs, as a recording without --transcript would
                        // otherwise be silently ignored.
                        if (!a.path2.empty()) return fail(Exit::Usage, "RECORDING goes with --transcript");
                        return internal::cat_command(c, a.path, a.transform);
                      });
  cat->add_option("PATH", a.path, "Topic")->required();
  cat->add_option("RECORDING", a.path2, "With --transcript: the recording (default: the topic's only one)");
  auto* style = cat->add_option("--transform", a.transform, "Style of the transform to print");
  // Excluding --transform means a style is never dropped in favour of the transcript.
  cat->add_flag("--transcript", a.transcript, "Print a recording's stored transcript")->excludes(style);
  command(app, "styles", "The transform styles", act, [](const Context& c) { return internal::styles_command(c); });
  auto* grep = command(app, "grep", "Search names and content", act, [&a](const Context& c) {
    // The values are matched by position, so their order must follow the fields of the type they
    // fill.
    return internal::grep_command(c, {a.pattern, a.path, a.ignore_case, a.transforms});
  });
  grep->add_option("PATTERN", a.pattern, "Regular expression (ECMAScript)")->required();
  grep->add_option("PATH", a.path, "Folder or topic to search (default: everything)");
  grep->add_flag("-i,--ignore-case", a.ignore_case, "Ignore case");
  grep->add_flag("--transforms", a.transforms, "Search the transform files too");
  auto* search = command(app, "search", "Full-text search of names, content, transforms and transcripts", act,
                         [&a](const Context& c) {
                           return internal::search_command(c, {a.pattern, a.path, a.limit});
                         });
  search
      ->add_option("QUERY", a.pattern,
                   "Words (all must match), \"phrases\", prefix*, -excluded, OR; case and accents ignored")
      ->required();
  search->add_option("PATH", a.path, "Folder to search under (default: everything)");
  // Zero and anything above 1000 end as a usage error before the service is called.
  search->add_option("-n,--limit", a.limit, "At most N hits (default 20)")->check(CLI::Range(1, 1000));
}

// The commands that change folders and topics. Questions before a removal are left to the command
// functions, which get the --yes flag.
void add_change(CLI::App& app, Args& a, Action& act) {
  auto* mkdir = command(app, "mkdir", "Create folders", act,
                        [&a](const Context& c) { return internal::mkdir_command(c, a.paths, a.parents); });
  // Bound to a vector, so several folders can be named in one call.
  mkdir->add_option("PATH", a.paths, "Folder paths")->required();
  mkdir->add_flag("-p,--parents", a.parents, "Create missing parent folders; no error if it exists");
  auto* made = command(app, "new", "Create a topic", act, [&a](const Context& c) -> Result<void> {
    // A wrong mix of -f and - returns from here, before the topic is created.
    const std::string input = TRY(input_of(a, ""));
    return internal::new_command(c, a.path, a.parents, input);
  });
  made->add_option("PATH", a.path, "Topic path")->required();
  // Bound as free text, with no check by the parser; input_of accepts only "-".
  made->add_option("INPUT", a.dash, "- reads the content from standard input");
  made->add_option("-f,--file", a.input, "Read the content from FILE");
  made->add_flag("-p,--parents", a.parents, "Create missing parent folders");
  auto* write = command(app, "write", "Replace a topic's content", act, [&a](const Context& c) -> Result<void> {
    const std::string input = TRY(input_of(a, "-"));
    return internal::write_command(c, a.path, input, a.allow_empty);
  });
  write->add_option("PATH", a.path, "Topic")->required();
  write->add_option("INPUT", a.dash, "- reads standard input (the default)");
  write->add_option("-f,--file", a.input, "Read the content from FILE");
  write->add_flag("--allow-empty", a.allow_empty, "Accept empty input (empties the topic)");
  command(app, "edit", "Edit a topic's content in $VISUAL or $EDITOR", act,
          [&a](const Context& c) { return internal::edit_command(c, a.path); })
      ->add_option("PATH", a.path, "Topic")
      ->required();
  auto* mv = command(app, "mv", "Move into a folder, or move and/or rename", act,
                     [&a](const Context& c) { return internal::mv_command(c, a.path, a.path2); });
  mv->add_option("SRC", a.path, "Folder or topic")->required();
  mv->add_option("DEST", a.path2, "Existing folder, or the new path")->required();
  auto* rm = command(app, "rm", "Remove a topic, or a folder with -r", act,
                     [&a](const Context& c) { return internal::rm_command(c, a.path, a.recursive, a.yes); });
  rm->add_option("PATH", a.path, "Topic, or folder with -r")->required();
  rm->add_flag("-r,--recursive", a.recursive, "Remove a folder and everything below it");
  rm->add_flag("-y,--yes", a.yes, "Do not ask");
  auto* reset = command(app, "reset", "Empty a topic: content, audio files, transforms", act,
                        [&a](const Context& c) { return internal::reset_command(c, a.path, a.yes); });
  reset->add_option("PATH", a.path, "Topic")->required();
  reset->add_flag("-y,--yes", a.yes, "Do not ask");
  auto* transform = command(app, "transform", "Rewrite a topic's content in a style", act, [&a](const Context& c) {
    return internal::transform_command(c, a.path, a.style, a.quiet);
  });
  transform->add_option("PATH", a.path, "Topic")->required();
  // The word is not checked against a list while parsing, but handed on to transform_command.
  transform->add_option("STYLE", a.style, "One of the styles (zorvctl styles)")->required();
  transform->add_flag("-q,--quiet", a.quiet, "Do not print the result");
}

TranscribeOptions transcribe_options(const Args& a) {
  // The last field says what becomes of the topic's content: "append", "none", or empty when
  // neither flag was given. The two flags exclude each other, so the order of the tests does not
  // matter.
  return {a.engine, a.language, a.append ? "append" : a.no_content ? "none" : ""};
}

// The options of a transcription, on `sub`; `needs` (when given) must be
// set for any of them.
void add_transcribe_options(CLI::App* sub, Args& a, CLI::Option* needs) {
  auto* engine =
      sub->add_option("--engine", a.engine, "Transcription engine (default: the service's; offline needs no network)");
  auto* language = sub->add_option("--language", a.language, "The recording's language, e.g. en");
  auto* append = sub->add_flag("--append", a.append, "Add the transcript after the topic's content");
  auto* none = sub->add_flag("--no-content", a.no_content, "Leave the topic's content as it is")->excludes(append);
  if (needs != nullptr) {
    // With audio add this makes "--language en" without --transcribe a parse error, where it would
    // otherwise have no effect.
    for (CLI::Option* o : {engine, language, append, none}) o->needs(needs);
  }
}

// The transcribe command stands at the top level, the others are nested under audio. Both
// transcribe and audio add take the same transcription options, from one helper.
void add_audio(CLI::App& app, Args& a, Action& act) {
  auto* transcribe = command(
      app, "transcribe", "Transcribe a recording; an empty content becomes its text (progress bar on a terminal)", act,
      [&a](const Context& c) { return internal::transcribe_command(c, a.path, a.path2, transcribe_options(a)); });
  transcribe->add_option("PATH", a.path, "Topic")->required();
  transcribe->add_option("RECORDING", a.path2, "Recording (default: the topic's only one)");
  add_transcribe_options(transcribe, a, nullptr);
  CLI::App* audio = app.add_subcommand("audio", "A topic's audio files");
  // A bare "zorvctl audio" is refused, as no action would be set for it.
  audio->require_subcommand(1);
  command(*audio, "path", "The topic's audio directory", act,
          [&a](const Context& c) { return internal::audio_path_command(c, a.path); })
      ->add_option("PATH", a.path, "Topic")
      ->required();
  command(*audio, "ls", "The registered audio files", act,
          [&a](const Context& c) { return internal::audio_ls_command(c, a.path); })
      ->add_option("PATH", a.path, "Topic")
      ->required();
  auto* add =
      command(*audio, "add", "Copy FILE into the topic's audio directory and register it", act, [&a](const Context& c) {
        // An empty optional means register only; options are handed over just when --transcribe
        // was given.
        return internal::audio_add_command(c, a.path, a.file, a.format,
                                           a.transcribe ? std::optional(transcribe_options(a)) : std::nullopt);
      });
  add->add_option("PATH", a.path, "Topic")->required();
  add->add_option("FILE", a.file, "Recording: WAV, Ogg/Opus, Ogg/Vorbis, WebM, M4A/MP4, MP3, AAC or FLAC")->required();
  add->add_option("--format", a.format, "Register it as this format (default: told from the file's first bytes)")
      ->check(CLI::IsMember(core::audio_formats()));
  // The flag is made right here so that its pointer can serve as the one the other options need.
  add_transcribe_options(add, a, add->add_flag("--transcribe", a.transcribe, "Then transcribe it, as transcribe does"));
  auto* rm = command(*audio, "rm", "Delete an audio file", act,
                     [&a](const Context& c) { return internal::audio_rm_command(c, a.path, a.file); });
  rm->add_option("PATH", a.path, "Topic")->required();
  rm->add_option("NAME", a.file, "File name")->required();
}

// The same `path` field is a place in the service's tree for export and a directory on disk for
// import.
void add_files(CLI::App& app, Args& a, Action& act) {
  auto* out = command(app, "export", "Write a subtree as Markdown files", act,
                      [&a](const Context& c) { return internal::export_command(c, a.path, a.to, a.audio, a.force); });
  out->add_option("PATH", a.path, "Folder or topic (default: the root)");
  out->add_option("--to", a.to, "Directory to write into")->required();
  out->add_flag("--audio", a.audio, "Copy the audio files too");
  out->add_flag("--force", a.force, "Write into a directory that is not empty");
  auto* in = command(app, "import", "Read a directory of Markdown and text files as topics", act,
                     [&a](const Context& c) { return internal::import_command(c, a.path, a.into); });
  in->add_option("DIR", a.path, "Directory")->required();
  in->add_option("--into", a.into, "Folder to import into, made when missing (default: the root)");
  auto* rpc = command(app, "rpc", "A raw JSON-RPC call", act,
                      [&a](const Context& c) { return internal::rpc_command(c, a.method, a.params); });
  rpc->add_option("METHOD", a.method, "Method, e.g. voiceservice.list_all_folders")->required();
  // A vector, so that each key=value pair may be a word of its own.
  rpc->add_option("PARAMS", a.params, "key=value ... or one JSON object");
}

// Lists the visible commands with their options for the completion script. Nested commands get
// their full name, such as "audio add", and come right after their parent.
std::vector<CommandSpec> command_specs(CLI::App& app) {
  std::vector<CommandSpec> specs;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(CLI::App*, const std::string&)> walk = [&](CLI::App* at, const std::string& prefix) {
    // With a filter, CLI11 returns the registered subcommands and not just those found on the
    // command line. An empty group marks a hidden command, which is left out.
    for (CLI::App* sub : at->get_subcommands([](CLI::App* s) { return !s->get_group().empty(); })) {
      CommandSpec spec{prefix + sub->get_name(), {}, {}};
      // Positional arguments are in this list too, but have neither short nor long names and so
      // add nothing.
      for (const CLI::Option* o : sub->get_options()) {
        std::vector<std::string> names;
        for (const std::string& s : o->get_snames()) names.push_back("-" + s);
        for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        spec.options.insert(spec.options.end(), names.begin(), names.end());
        // Tells options that take a value from flags: for audio add, --format goes into both lists
        // and --transcribe into `options` alone.
        if (o->get_type_size_max() > 0 && o->get_expected_min() > 0)
          spec.valued.insert(spec.valued.end(), names.begin(), names.end());
      }
      specs.push_back(spec);
      walk(sub, spec.name + " ");
    }
  };
  walk(&app, "");
  return specs;
}

// The first word that names no command where a command is expected, with a
// suggestion; nothing when the command words are known (CLI11 reports the
// rest).
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
  // The command reached so far; it moves down a level with each known word, from the program to
  // audio and on to add.
  CLI::App* at = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--socket") {
      // The next word is the socket's path and must not be judged as a command. The form
      // --socket=PATH is one word and is skipped below as an option.
      ++i;
      continue;
    }
    if (word.starts_with('-')) continue;
    // Hidden commands are included, so __paths is known here though it is never suggested.
    std::vector<CLI::App*> subs = at->get_subcommands([](CLI::App*) { return true; });
    // A command without subcommands was reached; the words after it are its arguments.
    if (subs.empty()) return std::nullopt;
    std::string best;
    // Suggestions must lie within two edits: "stats" leads to "status", which is one away.
    std::size_t best_distance = 3;
    for (CLI::App* sub : subs) {
      if (sub->get_name() == word) {
        at = sub;
        // Marks an exact match for the test after the loop; no command has this name.
        best = "=";
        break;
      }
      const std::size_t d = core::edit_distance(word, std::string_view(sub->get_name()));
      // The distance must also be less than the name's length, or a two-letter name would fit any
      // two letters: "xy" is two edits from "ls" and gets no suggestion. On a tie the command
      // registered first stays.
      if (d < best_distance && !sub->get_group().empty() && d < sub->get_name().size()) {
        best = sub->get_name();
        best_distance = d;
      }
    }
    if (best == "=") continue;
    const std::string what = "unknown command '" + std::string(word) + "'";
    return best.empty() ? what + " (zorvctl --help lists the commands)" : what + "; did you mean '" + best + "'?";
  }
  // The words ran out at a level that still has subcommands, as with "audio" alone; the parser
  // reports that.
  return std::nullopt;
}

Context make_context(const Globals& g) {
  // An empty NO_COLOR counts as not set.
  const char* no_color = std::getenv("NO_COLOR");
  Context ctx{Client(g.socket.empty() ? core::default_socket_path() : std::filesystem::path(g.socket)), std::cout,
              std::cerr, std::cin};
  ctx.json = g.json;
  // Colour needs a terminal on standard output and neither the option nor the variable against it;
  // --json is passed on separately and does not change it.
  ctx.color = !g.no_color && (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
  ctx.stdout_tty = ::isatty(STDOUT_FILENO) == 1;
  ctx.stdin_tty = ::isatty(STDIN_FILENO) == 1;
  ctx.stderr_tty = ::isatty(STDERR_FILENO) == 1;
  return ctx;
}

}  // namespace

// The order matters: commands are registered first, then the command words are checked, the line
// is parsed, and only then are the context made and the action called.
int run(int argc, char** argv) {
  CLI::App app{
      "zorvctl: the command-line client of the Zorv Voice service.\n"
      "Folders and topics are named by path (Work/Meetings/Standup) or by sid (@0001).",
      "zorvctl"};
  app.set_version_flag("--version", "zorvctl " ZORV_VERSION);
  // Together with the callbacks this sees to it that an action is set once the parse succeeds.
  app.require_subcommand(1);
  // Lets a global option follow the command, as in "zorvctl ls --json". Subcommands inherit the
  // setting when they are created, so it has to come before they are added.
  app.fallthrough();
  Globals g;
  app.add_option("--socket", g.socket, "The service's socket (default: $ZORV_SOCKET_DIR/zorv_voice/rpc.sock)");
  app.add_flag("--json", g.json, "Machine output: one JSON value on standard output");
  app.add_flag("--no-color", g.no_color, "No colour (also NO_COLOR)");
  Args a;
  Action action;
  add_browse(app, a, action);
  add_change(app, a, action);
  add_audio(app, a, action);
  add_files(app, a, action);
  auto* web = command(app, "web", "The web page's address with its token (made at first use)", action,
                      [&a](const Context& c) { return internal::web_command(c, a.open); });
  web->add_flag("--open", a.open, "Open it in the browser (xdg-open)");
  // Registered with an empty action, because the real one needs the list of all commands; the
  // callback set below replaces this one.
  auto* completion = command(app, "completion", "Completion script for bash, zsh or fish", action, {});
  completion->add_option("SHELL", a.shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  // The empty group keeps the command out of the help, the completion lists and the suggestions.
  command(app, "__paths", "", action, [&a](const Context& c) { return internal::paths_command(c, a.path); })
      ->group("")
      ->add_option("WORD", a.path);
  // Kept by hand, as command_specs visits the subcommands and not the program's own options; a new
  // global option has to be added here too.
  const std::vector<std::string> globals = {"--socket", "--json", "--no-color", "--help", "--version"};
  // The file name alone, "zorvctl" for "/usr/bin/zorvctl"; argc can be 0, hence the fixed name.
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zorvctl";
  completion->callback([&] {
    // The specs are gathered when the callback runs, with every command registered, and are kept
    // by value in the action.
    action = [&, specs = command_specs(app)](const Context& c) {
      return internal::completion_command(c, a.shell, specs, globals, program);
    };
  });
  // Comes before the parse, whose own error would carry no suggestion.
  if (auto unknown = unknown_command(app, argc, argv)) {
    std::cerr << "zorvctl: " << *unknown << '\n';
    return static_cast<int>(Exit::Usage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too: exit prints their text and returns 0.
    // Its other codes are all turned into the usage status.
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : static_cast<int>(Exit::Usage);
  }
  const Context ctx = make_context(g);
  if (auto done = action(ctx); !done) {
    // Sends out what the command printed so far, so that it stands before the message when both
    // streams go to one terminal.
    std::cout.flush();
    // An empty message is a plain answer (grep found nothing), not a fault.
    if (!done.error().message().empty()) std::cerr << "zorvctl: " << done.error().message() << '\n';
    return static_cast<int>(done.error().exit);
  }
  return 0;
}

}  // namespace zorvctl
