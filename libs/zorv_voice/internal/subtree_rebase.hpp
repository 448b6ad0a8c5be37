#pragma once
// Carrying a folder's new full path into everything below it, found through
// the stores' indexes and saved in batches.

#include <expected>
#include <string_view>

#include "quarn/store.hpp"
#include "zorv_voice/handler_error.hpp"
#include "zorv_voice/internal/record_index.hpp"
#include "zorv_voice/records.hpp"

namespace zorv_voice::internal {

// After a folder's full path changed from old_path to new_path: every
// readable folder, then every readable topic, whose parent_path lies within
// old_path gets the rebased path. The candidates come from the indexes; each is read again from its file before
// it changes. Each store's records are saved together (Store::set_many);
// the first failed save stops it (Internal, the store's text) and what was
// saved before it stays saved.
std::expected<void, HandlerError> rebase_subtree(const StoreIndexes& indexes, const quarn::Store<Folder>& folders,
                                                 const quarn::Store<Topic>& topics, std::string_view old_path,
                                                 std::string_view new_path);

}  // namespace zorv_voice::internal
