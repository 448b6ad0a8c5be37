/*
 * Lets device migration, then argument handling, end the process with a status of its own;
 * otherwise the service runs.
 */
#include "zorv_voice_server/internal/arguments.hpp"
#include "zorv_voice_server/internal/migrate.hpp"
#include "zorv_voice_server/startup.hpp"

int main(int argc, char** argv) {
  if (auto migrated = zorv_voice_server::internal::migrate_devices(argc, argv)) return *migrated;
  if (auto answered = zorv_voice_server::internal::answer_arguments(argc, argv)) return *answered;
  return zorv_voice_server::run();
}
