// completion: the bash, zsh and fish scripts, and the hidden path list
// (__paths) they run.

#include <algorithm>
#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

namespace {

// An empty list gives an empty string, so a command without options still yields a valid opts=""
// in the bash script.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Keeps only one-word names. A name with a space, such as "audio add", is a second-level command,
// and the shell completes one word at a time; the scripts offer the second words themselves once
// audio has been typed.
std::string top_commands(const std::vector<CommandSpec>& commands) {
  std::vector<std::string> names;
  for (const CommandSpec& c : commands) {
    if (c.name.find(' ') == std::string::npos) names.push_back(c.name);
  }
  return join(names);
}

// Completes one level of a path at a time (the service lists one folder),
// quoting what it inserts; offers the global options after a command too;
// runs the program by the name typed, with the --socket given.
std::string bash_script(const std::vector<CommandSpec>& commands, const std::vector<std::string>& globals,
                        const std::string& program) {
  // One case arm per command, setting opts to the options it takes. The pattern is quoted because
  // a name may hold a space: "audio add" unquoted would not be a valid bash pattern.
  std::string cases;
  // The union of the options that take a value, over all commands and in first-seen order. The
  // script skips the word after such an option, so that in "-f notes.md" the file name is not
  // counted as a positional argument. An option valued for one command is therefore skipped with
  // its value for every command.
  std::vector<std::string> valued;
  for (const CommandSpec& c : commands) {
    cases += "    \"" + c.name + "\") opts=\"" + join(c.options) + "\" ;;\n";
    for (const std::string& v : c.valued) {
      if (std::find(valued.begin(), valued.end(), v) == valued.end()) valued.push_back(v);
    }
  }
  std::string valued_case;
  for (const std::string& v : valued) valued_case += (valued_case.empty() ? "" : "|") + v;
  // Registers the function for the installed name and for the program as it was typed, but not
  // twice when the two are the same.
  const std::string names = program == "zorvctl" ? "zorvctl" : "zorvctl " + program;
  // The loop stops before the word under the cursor, so npos counts the finished arguments after
  // the command. For "zorvctl transform a/b " the cursor is on word 3, cmd is transform and npos
  // is 1, which offers the styles; at npos 0 control falls through to the path completion at the
  // end. There the typed word loses its escaped spaces and a leading quote, because __paths
  // compares plain paths, and printf %q quotes each answer again. A single answer ending in "/"
  // suppresses the trailing space, so the next Tab continues inside that folder.
  return "# zorvctl completion for bash: source <(zorvctl completion bash)\n"
         "_zorvctl() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} prog=${COMP_WORDS[0]}\n"
         "  local cmd='' opts='' i npos=0 word line\n"
         "  local -a socket=() lines=()\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      --socket) socket=(--socket \"${COMP_WORDS[i+1]}\"); ((i++)) ;;\n"
         "      " +
         valued_case +
         ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}\n"
         "         elif [[ $cmd == audio ]]; then cmd=\"audio ${COMP_WORDS[i]}\"\n"
         "         else ((npos++)); fi ;;\n"
         "    esac\n"
         "  done\n"
         "  case $prev in\n"
         "    --socket|-f|--file|--to|--into) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         "    --transform) COMPREPLY=($(compgen -W \"$(\"$prog\" \"${socket[@]}\" styles 2>/dev/null)\" -- \"$cur\")); "
         "return ;;\n"
         "    --format) COMPREPLY=($(compgen -W \"wav ogg webm m4a mp3 aac flac\" -- \"$cur\")); return ;;\n"
         "    -L|--level) return ;;\n"
         "  esac\n"
         "  case $cmd in\n" +
         cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$opts " +
         join(globals) +
         "\" -- \"$cur\")); return; fi\n"
         "  if [[ -z $cmd ]]; then COMPREPLY=($(compgen -W \"" +
         top_commands(commands) +
         "\" -- \"$cur\")); return; fi\n"
         "  case $cmd in\n"
         "    audio) COMPREPLY=($(compgen -W \"path ls add rm\" -- \"$cur\")); return ;;\n"
         "    completion) COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\")); return ;;\n"
         "    status|styles|rpc) return ;;\n"
         "    import) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
         "    transform) if ((npos == 1)); then\n"
         "        COMPREPLY=($(compgen -W \"$(\"$prog\" \"${socket[@]}\" styles 2>/dev/null)\" -- \"$cur\"))\n"
         "      fi\n"
         "      ((npos == 0)) || return ;;\n"
         "    \"audio add\") if ((npos == 1)); then COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
         "      ((npos == 0)) || return ;;\n"
         "    grep|search) ((npos == 1)) || return ;;\n"
         "    mkdir|mv) ;;\n"
         "    *) ((npos == 0)) || return ;;\n"
         "  esac\n"
         "  word=${cur//\\\\ / }\n"
         "  word=${word#[\\\"\\']}\n"
         "  mapfile -t lines < <(\"$prog\" \"${socket[@]}\" __paths \"$word\" 2>/dev/null)\n"
         "  COMPREPLY=()\n"
         "  for line in \"${lines[@]}\"; do COMPREPLY+=(\"$(printf '%q' \"$line\")\"); done\n"
         "  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then compopt -o nospace 2>/dev/null; fi\n"
         "}\n"
         "complete -F _zorvctl " +
         names + "\n";
}

std::string fish_script(const std::vector<CommandSpec>& commands, const std::vector<std::string>& globals) {
  std::string out = "# zorvctl completion for fish: zorvctl completion fish | source\ncomplete -c zorvctl -f\n";
  out += "complete -c zorvctl -n __fish_use_subcommand -a '" + top_commands(commands) + "'\n";
  // Fish takes option names without dashes: "--json" becomes " -l json" and "-f" becomes " -s f".
  // The input must start with a dash, since the first character is dropped unseen.
  auto option = [](const std::string& o) { return o.starts_with("--") ? " -l " + o.substr(2) : " -s " + o.substr(1); };
  for (const std::string& g : globals) out += "complete -c zorvctl" + option(g) + "\n";
  for (const CommandSpec& c : commands) {
    // The last word of the name: for "audio add" rfind gives 5 and the result is "add". For a
    // one-word name rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    // Commands that share a last word are thus offered each other's options.
    const std::string last = c.name.substr(c.name.rfind(' ') + 1);
    for (const std::string& o : c.options) {
      out += "complete -c zorvctl -n '__fish_seen_subcommand_from " + last + "'" + option(o) + "\n";
    }
  }
  // The commands in parentheses run at completion time, not when the script is generated.
  // commandline -ct passes the current token up to the cursor, which is the prefix that __paths
  // filters by.
  out +=
      "complete -c zorvctl -n '__fish_seen_subcommand_from audio' -a 'path ls add rm'\n"
      "complete -c zorvctl -n '__fish_seen_subcommand_from transform' -a '(zorvctl styles 2>/dev/null)'\n"
      "complete -c zorvctl -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n"
      "complete -c zorvctl -n 'not __fish_use_subcommand' -a '(zorvctl __paths (commandline -ct) 2>/dev/null)'\n";
  return out;
}

}  // namespace

Result<void> completion_command(const Context& ctx, const std::string& shell, const std::vector<CommandSpec>& commands,
                                const std::vector<std::string>& global_options, const std::string& program) {
  if (shell == "bash") {
    ctx.out << bash_script(commands, global_options, program);
  } else if (shell == "zsh") {
    // The bash script is reused for zsh. bashcompinit has to run first because it defines the
    // complete and compgen commands the script calls.
    ctx.out << "# zorvctl completion for zsh: source <(zorvctl completion zsh)\n"
               "autoload -U +X bashcompinit && bashcompinit\n"
            << bash_script(commands, global_options, program);
  } else if (shell == "fish") {
    ctx.out << fish_script(commands, global_options);
  } else {
    // The shell name must match exactly; anything else, the empty string included, is a usage
    // error with nothing written to the output.
    return fail(Exit::Usage, "no completion for " + shell + " (bash, zsh or fish)");
  }
  return {};
}

// Prints one candidate per line for the word typed so far. A folder ends in "/", which the bash
// script relies on to tell it from a topic.
Result<void> paths_command(const Context& ctx, const std::string& word) {
  // Words starting with "@" or "/" get no candidates and cost no call to the service.
  if (word.starts_with('@') || word.starts_with('/')) return {};
  const auto slash = word.rfind('/');
  // Only the part before the last slash is listed: "work/no" lists "work" and leaves "no" to the
  // filter below, while "no" without a slash lists the folder "".
  const std::string folder = slash == std::string::npos ? "" : word.substr(0, slash);
  auto listed = children(ctx.client, folder);
  if (!listed) return {};  // nothing to offer
  for (const Entry& e : *listed) {
    const std::string path = e.kind == Kind::Topic ? e.path : e.path + "/";
    // The comparison uses the whole path and not just its last part, because the shell replaces
    // the whole word with the candidate.
    if (path.starts_with(word)) ctx.out << path << '\n';
  }
  return {};
}

}  // namespace zorvctl::internal
