/*
 * Hands the arguments to zorvctl::run and exits with its result.
 */
#include "zorvctl/app.hpp"

int main(int argc, char** argv) { return zorvctl::run(argc, argv); }
