#pragma once
// The command line of zorvctl: parses the arguments, runs one command and
// gives the exit status (see Exit).

namespace zorvctl {

int run(int argc, char** argv);

}  // namespace zorvctl
