#pragma once
// Following a transcription job of the service to its end: the job started,
// its status asked for until it ends, a progress bar on a terminal, and
// SIGINT or SIGTERM cancelling the job.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zorvctl/error.hpp"
#include "zorvctl/internal/catalog.hpp"
#include "zorvctl/internal/command_context.hpp"
#include "zorvctl/internal/commands.hpp"

namespace zorvctl::internal {

// The recording a command names: `given`, else the topic's only one. None
// or several are a usage error (several are listed).
Result<std::string> recording_of(const Entry& topic, const std::string& given);

// Transcribes the topic's recording `filename` and waits for the job: its
// final status when it is done. A failed or cancelled job is Exit::Service
// with its error; an interrupt cancels the job and is Exit::Interrupted.
Result<nlohmann::json> transcribe_recording(const Context& ctx, const Entry& topic, const std::string& filename,
                                            const TranscribeOptions& options);

// The transcript of a finished job's status on out (the status itself
// with --json); a note on err when no speech was heard.
void print_transcript(const Context& ctx, const std::string& filename, const nlohmann::json& status);

}  // namespace zorvctl::internal
