#pragma once
// The method table: each method's name, parameters in binding order, how it
// runs and on which lane, and whether the fixed unknown-method text names
// it. Adding a method is one row here and its line in the schema; a test
// holds the two together.

#include <atomic>
#include <string>
#include <vector>

#include "jsonrpc/jsonrpc.hpp"
#include "qschema/schema.hpp"
#include "voice_rpc/internal/params.hpp"
#include "voice_rpc/service_state.hpp"

namespace voice_rpc::internal {

using Args = std::vector<ParamValue>;

// Whether the unknown-method answer's fixed text names the method: those
// the interface has always had do; those added since are described by the
// interface document alone.
enum class Listing { Fixed, DocumentOnly };

// One row. A voice method runs against the state in the handler slot, an
// object method straight on the state's store.
struct Method {
  std::string name;
  std::vector<ParamSpec> params;
  bool voice;
  jsonrpc::Outcome (*run)(const ServiceState&, const Args&);
  // Instead of `run`, for a method that waits on long work and stops it
  // when its caller hangs up.
  jsonrpc::Outcome (*run_watched)(const ServiceState&, const Args&, const std::atomic<bool>* hung_up) = nullptr;
  // Runs on the pool's slow lane: it may wait minutes (a method with
  // `run_watched` only when its caller asks it to wait).
  bool slow = false;
  Listing listing = Listing::Fixed;
};

// folder.*, topic.*, then the voiceservice.* rows in the order of the
// service block of the schema.
const std::vector<Method>& method_table();

// The list the unknown-method answer gives after "Available: ": the object
// families as "folder.{new,get,set,delete,list,exists}", then each
// voiceservice method listed Fixed, in table order.
std::string available_text();

// Where the voiceservice rows and the schema's service block differ (a
// method missing on either side, or its parameters' names, order,
// optionality or types), one text each; empty when they agree.
std::vector<std::string> schema_mismatches(const qschema::Schema& schema);

}  // namespace voice_rpc::internal
