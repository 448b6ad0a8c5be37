#pragma once
// The voice service over JSON-RPC: the methods folder.*, topic.* and
// voiceservice.*, and the fixed answers rpc.discover and rpc.health. The
// envelope itself is jsonrpc's.

#include <atomic>
#include <string>
#include <string_view>
#include <variant>

#include "jsonrpc/jsonrpc.hpp"
#include "voice_rpc/service_state.hpp"

namespace voice_rpc {

// Reads the envelope of a /rpc body (valid UTF-8) without touching a file
// or the network: the response text at once for a parse error, an invalid
// request, rpc.discover and rpc.health, or else the call for dispatch().
std::variant<std::string, jsonrpc::Call> read(const ServiceState& state, std::string_view body);

// Looks the method up (by its table name, or by the name the interface
// document advertises for it, such as "VoiceService.create_topic"), binds
// its parameters in table order and runs it.
// Voice methods run under the read lock of the state's handler slot. Blocks
// for as long as the operation does (file I/O, an AI call, a transcription
// waited for), so run it off the threads that drive sockets. `hung_up`, when
// given, is set by the caller once nobody waits for the answer: a method
// that waits on long work stops it then.
jsonrpc::Outcome dispatch(const ServiceState& state, const jsonrpc::Call& call,
                          const std::atomic<bool>* hung_up = nullptr);

// Whether the call may wait minutes (a transform on its provider, a
// transcription waited for), and so belongs on the pool's slow lane.
bool is_slow(const ServiceState& state, const jsonrpc::Call& call);

}  // namespace voice_rpc
