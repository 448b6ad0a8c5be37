/*
 * Passes the arguments to run and exits with its status.
 */
#include "zorv_voice_web/web.hpp"

int main(int argc, char** argv) { return zorv_voice_web::run(argc, argv); }
