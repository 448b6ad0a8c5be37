/*
 * Replaces the old path of a renamed or moved folder in the parent paths stored below it, first in
 * the folder store and then in the topic store. Both passes run through rebase_within, which
 * collects the changed records in memory and writes them with one set_many call. When the folder
 * pass fails, the topics are not touched.
 */
#include "zorv_voice/internal/subtree_rebase.hpp"

#include <vector>

#include "core/result.hpp"
#include "zorv_voice/internal/record_io.hpp"
#include "zorv_voice/path_operations.hpp"
#include "zorv_voice/path_rules.hpp"

namespace zorv_voice::internal {
namespace {

template <class R>
std::expected<void, HandlerError> rebase_within(const RecordIndex& index, const quarn::Store<R>& store,
                                                std::string_view old_path, std::string_view new_path) {
  std::vector<R> changed;
  for (const auto& entry : index.entries_within(old_path, '/')) {
    auto record = read_record(store, entry->sid);
    if (!record) continue;
    // Works on the path just read, not on the index entry's, so a record for which rebase now
    // gives nothing is left as it is.
    auto rebased = rebase(record->parent_path, old_path, new_path);
    if (!rebased) continue;
    record->parent_path = std::move(*rebased);
    changed.push_back(std::move(*record));
  }
  if (auto saved = store.set_many(changed); !saved) {
    return std::unexpected(HandlerError::internal(saved.error().message()));
  }
  return {};
}

}  // namespace

std::expected<void, HandlerError> rebase_subtree(const StoreIndexes& indexes, const quarn::Store<Folder>& folders,
                                                 const quarn::Store<Topic>& topics, std::string_view old_path,
                                                 std::string_view new_path) {
  TRY(rebase_within(indexes.folders, folders, old_path, new_path));
  return rebase_within(indexes.topics, topics, old_path, new_path);
}

}  // namespace zorv_voice::internal
