#pragma once
// The largest upload to a transcription provider in one request: 25 MB; a
// larger recording is re-encoded and, when still too large, cut into pieces.

#include <cstddef>

namespace zorv_voice {

std::size_t provider_upload_limit();
// Nothing calls this but the test build of the server, before the service
// starts, so that a test sees a recording cut into pieces.
void set_provider_upload_limit(std::size_t bytes);

}  // namespace zorv_voice
