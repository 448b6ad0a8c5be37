/*
 * Builds the not-found errors and the single-record reads that use them. read_topic and
 * read_folder add one thing to read_record: its empty result becomes an error that quotes the sid
 * text as the caller gave it.
 */
#include "zorv_voice/internal/record_io.hpp"

namespace zorv_voice::internal {

HandlerError topic_not_found(std::string_view topic_sid) {
  return HandlerError::not_found("Topic " + std::string(topic_sid) + " not found");
}

HandlerError folder_not_found(std::string_view folder_sid) {
  return HandlerError::not_found("Folder " + std::string(folder_sid) + " not found");
}

HandlerError audio_not_found(std::string_view filename) {
  return HandlerError::not_found("Audio file " + std::string(filename) + " not found");
}

std::expected<Topic, HandlerError> read_topic(const quarn::Store<Topic>& topics, std::string_view topic_sid) {
  auto topic = read_record(topics, topic_sid);
  // An unreadable object ends here too, because read_record gives the same empty result for it.
  if (!topic) return std::unexpected(topic_not_found(topic_sid));
  return std::move(*topic);
}

std::expected<Folder, HandlerError> read_folder(const quarn::Store<Folder>& folders, std::string_view folder_sid) {
  auto folder = read_record(folders, folder_sid);
  if (!folder) return std::unexpected(folder_not_found(folder_sid));
  return std::move(*folder);
}

}  // namespace zorv_voice::internal
