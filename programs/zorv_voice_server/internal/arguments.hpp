#pragma once
// The service's command line: it serves without arguments and only answers
// --help and --version.

#include <optional>

namespace zorv_voice_server::internal {

// Without arguments: nothing, the process goes on to serve. Otherwise the
// exit status after answering, having touched no file: --version prints
// "zorv_voice_server <version>" and --help the help text on standard
// output (0); anything else prints a one-line usage error on standard
// error (2).
std::optional<int> answer_arguments(int argc, const char* const* argv);

}  // namespace zorv_voice_server::internal
