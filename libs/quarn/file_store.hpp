#pragma once
// The typeless part of the object store: the files of one record type under a
// store root, addressed by sid text. Store<R> (quarn/store.hpp) adds the
// object text on top.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/allocation.hpp"
#include "quarn/object_dir.hpp"
#include "quarn/sid.hpp"
#include "quarn/store_error.hpp"

namespace quarn {

// Object files <root>/<storage name>/<sid>.qtoml and the sid allocation of
// one contributor (a device) under <root>/.meta. The root is opened once; everything
// below it is reached from that descriptor without following a symbolic
// link (see ObjectDir): a link where a directory or an object file should
// be is read as nothing there, and a write through it fails with "io error:
// <path below the root> is a symbolic link". Copies share the root
// descriptor and the in-memory config. Every method is const and safe from
// any thread; no lock is held around objects.
class FileStore {
 public:
  // Expands a leading "~" of root, creates root (links in its path are
  // followed: it is the caller's configuration) and <root>/.meta, reads
  // .meta/config under its flock (writing it only when it is empty: a new
  // root), refuses a contributor id not below num_contributors
  // (InvalidName), registers the contributor and raises its counter past
  // the sids of its class found below the root.
  static std::expected<FileStore, StoreError> open(std::string_view root, std::string_view storage_name,
                                                   std::uint16_t contributor = 0);

  // The object text of sid: the SidError of a malformed sid, NotFound,
  // or IoError (also for text that is not UTF-8).
  std::expected<std::string, OperationError> read(std::string_view sid) const;

  // Takes a new sid for this root (see allocate()); failures as the store
  // reports them (IoError or InvalidName, also when .meta/config changed
  // its num_contributors since the open).
  std::expected<Sid, StoreError> allocate() const;

  // Replaces the object file of sid atomically and durably.
  std::expected<void, StoreError> write(Sid sid, std::string_view text) const;

  // Replaces the object files of several sids as write() does each, made
  // durable together (see core::atomic_write_many); on a failure the
  // files before it are written and the failure is returned.
  std::expected<void, StoreError> write_many(std::span<const std::pair<Sid, std::string>> objects) const;

  // Removes the object file of sid; true also when there was none. With
  // `sync`, the directory is synced before this returns, so that the
  // removal survives a crash; without, the caller syncs it.
  std::expected<bool, OperationError> remove(std::string_view sid, bool sync) const;

  // The sid texts of the object files, in directory order; empty when the
  // directory is missing or unreadable. Temporary and foreign files, and
  // symbolic links, are skipped.
  std::vector<std::string> list() const;

  // Whether anything but a symbolic link exists at the object path of sid;
  // false for a malformed sid.
  bool exists(std::string_view sid) const;

  // The root after "~" expansion.
  const std::filesystem::path& root() const { return root_; }
  // The contributor id this store allocates for.
  std::uint16_t contributor() const { return contributor_; }
  // The configuration as it was read at the open (min_length as raised
  // since).
  StoreConfig config() const;
  // <root>/<storage name>, reached through the root's descriptor.
  const ObjectDir& dir() const { return dir_; }

 private:
  struct Shared {
    ConfigSlot slot;
  };

  FileStore(std::filesystem::path root, ObjectDir dir, StoreConfig config, std::uint16_t contributor);

  std::filesystem::path root_;
  ObjectDir dir_;
  std::uint16_t contributor_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn
