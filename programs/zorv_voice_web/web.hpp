#pragma once
// zorv_voice_web: the companion that serves the page to record, read and
// find notes on a loopback port and talks to the service over its socket.

namespace zorv_voice_web {

// The program: answers --help and --version, prints the page's address with
// --print-url, else serves until SIGINT or SIGTERM. The exit status.
int run(int argc, char** argv);

}  // namespace zorv_voice_web
