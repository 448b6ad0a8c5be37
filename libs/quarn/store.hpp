#pragma once
// The object store: one record type kept as one object-text file per object,
// <root>/<R::kStorageName>/<sid>.qtoml, with sids allocated under
// <root>/.meta. Stores of several record types may share one root; their
// sids are then unique across all of them. No index and no cache: every call
// goes to the file system.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "qtoml/qtoml.hpp"
#include "quarn/file_store.hpp"
#include "quarn/sid.hpp"
#include "quarn/store_error.hpp"

namespace quarn {

// R provides `static constexpr std::string_view kStorageName`, a member
// `quarn::Sid sid` and a qtoml::Codec<R>.
//
// Copyable and movable; copies share the in-memory config. Every method is
// const and safe from any thread. Records are not locked: of two concurrent
// set() calls of one object, the later rename wins, and a reader sees one
// whole text or the other.
template <class R>
class Store {
 public:
  // Opens the store on root ("~" and "~/..." expand to the home directory),
  // which the caller has created, for contributor `contributor` (see
  // FileStore::open). Writes .meta/config on a new root and creates the
  // contributor's counter file when it is missing.
  static std::expected<Store, StoreError> open(std::string_view root, std::uint16_t contributor = 0) {
    auto files = FileStore::open(root, R::kStorageName, contributor);
    if (!files) return std::unexpected(std::move(files).error());
    return Store(std::move(*files));
  }

  // The object of sid: SidError for a malformed sid, NotFound, IoError, or
  // DeserializationError when the file is not valid object text.
  std::expected<R, OperationError> get(std::string_view sid) const {
    const std::string text = TRY(files_.read(sid));
    auto record = qtoml::from_qtoml<R>(text);
    if (!record) return std::unexpected(StoreError(StoreError::Kind::DeserializationError, record.error().message()));
    return std::move(*record);
  }

  // Creates or replaces the object and returns its sid text. A record whose
  // sid value is 0 first gets a new sid, stored into record even when a
  // later step fails. Once this returns, the object survives a crash.
  std::expected<std::string, OperationError> set(R& record) const {
    if (record.sid.value == 0) record.sid = TRY(files_.allocate());
    auto text = qtoml::to_qtoml(record);
    if (!text) return std::unexpected(StoreError(StoreError::Kind::SerializationError, text.error().message()));
    TRY(files_.write(record.sid, *text));
    return to_text(record.sid);
  }

  // A new sid, for a record whose other files are made before it is saved
  // under that sid.
  std::expected<Sid, StoreError> allocate() const { return files_.allocate(); }

  // Saves the records as set() of each in turn would, with the same errors,
  // but makes them durable together, a batch at a time: far fewer syncs
  // for a subtree. The first failure stops it; the records before it are
  // saved.
  std::expected<void, OperationError> set_many(std::span<R> records) const {
    constexpr std::size_t kBatch = 1024;
    for (std::size_t start = 0; start < records.size(); start += kBatch) {
      TRY(set_batch(records.subspan(start, std::min(kBatch, records.size() - start))));
    }
    return {};
  }

  // Removes the object; true also when it did not exist. Once this returns,
  // the removal survives a crash.
  std::expected<bool, OperationError> remove(std::string_view sid) const { return files_.remove(sid, true); }

  // Removes the object as remove() does, without making the removal
  // durable: a batch of removals syncs the directory (dir()) once at its
  // end, before it reports them.
  std::expected<bool, OperationError> remove_unsynced(std::string_view sid) const { return files_.remove(sid, false); }

  // The sid texts of all objects in directory order; never fails (empty when
  // the directory is missing or unreadable).
  std::vector<std::string> list() const { return files_.list(); }

  // Whether an object file exists for sid; false for a malformed sid.
  bool exists(std::string_view sid) const { return files_.exists(sid); }

  // The root after "~" expansion.
  const std::filesystem::path& root() const { return files_.root(); }
  // The contributor id this store allocates for.
  std::uint16_t contributor() const { return files_.contributor(); }
  // The configuration read at the open (see FileStore::config).
  StoreConfig config() const { return files_.config(); }
  // The directory of this record type, reached through the root's
  // descriptor.
  const ObjectDir& dir() const { return files_.dir(); }

 private:
  explicit Store(FileStore files) : files_(std::move(files)) {}

  std::expected<void, OperationError> set_batch(std::span<R> records) const {
    std::vector<std::pair<Sid, std::string>> texts;
    texts.reserve(records.size());
    std::optional<OperationError> failure;
    for (R& record : records) {
      if (record.sid.value == 0) {
        auto sid = files_.allocate();
        if (!sid) {
          failure = std::move(sid).error();
          break;
        }
        record.sid = *sid;
      }
      auto text = qtoml::to_qtoml(record);
      if (!text) {
        failure = StoreError(StoreError::Kind::SerializationError, text.error().message());
        break;
      }
      texts.emplace_back(record.sid, std::move(*text));
    }
    TRY(files_.write_many(texts));
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  FileStore files_;
};

}  // namespace quarn
