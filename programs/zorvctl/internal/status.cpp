// status: the service, its socket, the size of the tree and the device.

#include <ostream>

#include "core/result.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

using nlohmann::json;

// Collects the values in one JSON object first and prints the text form from it, so both forms
// agree. The folder and topic counts need the whole catalog loaded.
Result<void> status_command(const Context& ctx) {
  json health = json::parse(TRY(ctx.client.get("/health")), nullptr, false);
  Catalog catalog = TRY(Catalog::load(ctx.client));
  json out = {{"service", health.value("service", "")}, {"status", health.value("status", "")},
              {"version", health.value("version", "")}, {"socket", ctx.client.socket().string()},
              {"folders", catalog.folders().size()},    {"topics", catalog.topics().size()}};
  // A service without the method (an older one) shows no device.
  auto device = ctx.client.call({voice("device_status")});
  // A failed call leaves the key out and does not fail the command.
  if (device) out["device"] = *device;
  if (ctx.json) {
    ctx.emit(out);
    return {};
  }
  // Strings are taken out with get because streaming a JSON string would print its quotes; the
  // counts are numbers and can be streamed directly.
  ctx.out << "service  " << out["service"].get<std::string>() << ' ' << out["version"].get<std::string>() << " ("
          << out["status"].get<std::string>() << ")\n"
          << "socket   " << out["socket"].get<std::string>() << '\n'
          << "folders  " << out["folders"] << '\n'
          << "topics   " << out["topics"] << '\n';
  if (device && device->value("shared", false)) {
    ctx.out << "device   " << device->value("contributor_id", 0) << " of " << device->value("num_contributors", 1)
            << (device->value("adopts_conflict_copies", false) ? " (adopts conflict copies)" : "") << '\n';
    // A missing key becomes null here, which has size 0 and loops over nothing. out["device"] was
    // copied earlier and does not change.
    const auto& copies = (*device)["conflict_copies"];
    ctx.out << "conflict copies waiting  " << copies.size() << '\n';
    for (const auto& copy : copies) ctx.out << "  " << copy.get<std::string>() << '\n';
  }
  return {};
}

}  // namespace zorvctl::internal
