/*
 * Hands the process to run() and returns its exit status.
 */
#include "zorv_voice_server/startup.hpp"

int main() { return zorv_voice_server::run(); }
