#include "zorv_voice/transcriber.hpp"

namespace zorv_voice {

std::expected<Topic, HandlerError> transform_content(const std::filesystem::path&, const quarn::Store<Topic>&,
                                                     std::string_view, std::string_view) {
  return std::unexpected(HandlerError::internal("transform_content is not available yet"));
}

}  // namespace zorv_voice
