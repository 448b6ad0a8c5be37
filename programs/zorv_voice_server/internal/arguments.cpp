/*
 * Decides from the command line whether the process goes on to serve or answers and exits.
 * answer_arguments first lets the case without arguments through, then tries the two informational
 * options, and treats what is left as a usage error. Answers go to standard output and the error
 * to standard error, both through print. Nothing here ends the process: the caller gets an exit
 * status to act on, or an empty optional.
 */
#include "zorv_voice_server/internal/arguments.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/version.hpp"

namespace zorv_voice_server::internal {
namespace {

// Laid out for help2man, which makes the manual page from it.
constexpr std::string_view kHelp = R"(Usage: zorv_voice_server [--help | --version | --migrate-devices N IDS]
The Zorv Voice service: keeps voice notes (folders and topics with their text,
audio files and rewrites by a language model) as plain files under one data
directory, and serves them as JSON-RPC 2.0 at /rpc over HTTP/1.1 and
cleartext HTTP/2 on one Unix domain socket. It takes its configuration from
the environment, prints nothing while it runs unless something goes wrong,
and stops on SIGINT or SIGTERM; SIGHUP reopens the log file.

Options:
  --help     print this help and exit
  --version  print the version and exit
  --migrate-devices N IDS
             prepare the data directory for several devices sharing it
             through a file-sync engine, once, with every service stopped
             and the devices in sync: N contributors (the stride of each
             device's sids, 1 to 999) and the comma-separated ids of the
             devices (each below N); every device's counter is set above
             every sid in use, the configuration is written once, and the
             command prints what it wrote

Environment:
  ZORV_SOCKET_DIR     base directory of the socket, which is
                      <base>/zorv_voice/rpc.sock (default
                      $HOME/zorv/var/sockets, /root/zorv/var/sockets when
                      HOME is unset)
  ZORV_VOICE_DATA     the data directory (default $HOME/zorv/var/voice)
  ZORV_LOG_DIR        the log directory (default $HOME/zorv/var/logs)
  ZORV_CACHE_DIR      the cache directory, which holds the search index
                      (default $HOME/zorv/var/cache)
  ZORV_SEARCH         "off": no search index is kept, and search fails
  ZORV_CONTRIBUTOR_ID this device's contributor id (0 to 998, default 0),
                      below the store's num_contributors; required once the
                      store was migrated for several devices
  HOME                the defaults above
  SPDLOG_LEVEL        log filter: comma-separated target=level items or a bare
                      level (default: errors, and warnings of the service's
                      own targets)
  *_API_KEY           provider keys for rewrites and transcription:
                      OPENROUTER_API_KEY, SAMBANOVA_API_KEY, GROQ_API_KEY,
                      DEEPINFRA_API_KEY; a key whose variable is unset is read
                      from the file $CREDENTIALS_DIRECTORY/<variable name> when
                      there is one (systemd LoadCredential=); a provider
                      without a key is not used
  ZORV_*_BASE_URL     aim a provider at another OpenAI-compatible server
                      (ZORV_OPENROUTER_BASE_URL, ZORV_SAMBANOVA_BASE_URL,
                      ZORV_GROQ_BASE_URL, ZORV_DEEPINFRA_BASE_URL)
  ZORV_WHISPER_BASE_URL, ZORV_WHISPER_MODEL
                      a local OpenAI-compatible transcription server (no key
                      is sent) and the model to ask it for (default whisper-1);
                      without any provider, recordings are transcribed by a
                      small offline recogniser
  HTTPS_PROXY, NO_PROXY
                      the usual proxy variables, honoured by the provider client

Under systemd the service serves a socket passed by socket activation
(LISTEN_FDS), reports readiness and status (NOTIFY_SOCKET), feeds the
watchdog (WATCHDOG_USEC) and marks its console lines with their priority
for the journal (JOURNAL_STREAM). Units: zorv-voice.socket and
zorv-voice.service, per user (systemctl --user) and system-wide.

Files:
  $ZORV_VOICE_DATA    folder/ and topic/ records, .meta/, audio/<sid>/,
                      transforms/<sid>/<style>.md
  $ZORV_CACHE_DIR/voice/trash/<sid>/
                      the audio, transform and transcript directories of a
                      deleted topic, kept for 30 days and put back when the
                      topic comes back from another device
  $ZORV_CACHE_DIR/voice/search.db
                      the search index, a cache of the data directory that
                      may be deleted at any time (it is built again)
  $ZORV_LOG_DIR/zorv/voice/server.log
                      the log file (rotated at 256 MiB, 8 old files kept)
  $ZORV_SOCKET_DIR/zorv_voice/rpc.sock
                      the socket (mode 0770)
)";

// Writes by length, so the text needs no terminating zero and a percent sign in it has no special
// meaning. The result of the write is ignored, so a closed or full output does not change the exit
// status.
void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

// Options match only as whole words in exact case, so "--Help" and "--vers" end in the usage
// error. The caller must test whether the optional holds a value, not whether the value is
// nonzero, because a successful answer is a held 0.
std::optional<int> answer_arguments(int argc, const char* const* argv) {
  // The comparison also covers an argc of 0, which a process can be started with. Past this line
  // argv[1] exists, which the next line relies on.
  if (argc <= 1) return std::nullopt;
  // A view makes the comparisons below compare characters; on the raw pointers, == would compare
  // addresses.
  const std::string_view argument = argv[1];
  // The option must stand alone: "--version x" skips this branch and the next and is reported as
  // an error.
  if (argc == 2 && argument == "--version") {
    // The conversion to std::string lets + join the parts. The temporary lives until the end of
    // the statement, so the view that print receives stays valid during the write.
    print(stdout, "zorv_voice_server " + std::string(core::kVersion) + "\n");
    return 0;
  }
  if (argc == 2 && argument == "--help") {
    print(stdout, kHelp);
    return 0;
  }
  // Names the argument that is really at fault. When the first one is a known option, only an
  // extra argument can have led here, so argc is at least 3 and argv[2] can be read: "--help x"
  // blames x, and "--help --version" blames --version. Otherwise the first argument is to blame,
  // so "--port 80" blames --port. A new option answered above has to be added to this condition
  // too, or its extra arguments would be reported under the option's own name.
  const std::string_view unexpected = argument == "--help" || argument == "--version" ? argv[2] : argument;
  // The argument stands in quotes so that an empty one still shows, as ''. Standard output stays
  // empty on this path.
  print(stderr, "zorv_voice_server: unexpected argument '" + std::string(unexpected) +
                    "'; usage: zorv_voice_server [--help | --version | --migrate-devices N IDS]\n");
  // Differs from the 0 of the answered options, so a script can tell a mistyped call from a
  // request for help.
  return 2;
}

}  // namespace zorv_voice_server::internal
