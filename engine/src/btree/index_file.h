// IndexFile: a table's index file.  Holds every key of the table, each as
// its own B+tree of fixed-length entries (key bytes -> 64-bit value, the
// data file slot of the record), in checksummed fixed-size pages read
// through a bounded page cache.
//
// Layout (docs/file-format.md has every byte):
//   page 0      header: magic, version, pairing id, the table schema, per
//               key its root page, height and entry count, the clean flag
//               and the data mark (the data file's slot count and last
//               sequence number when the index was last closed cleanly)
//   page 1...   B+tree pages, each with a CRC32C
//
// Checkpoints.  The header names a checkpoint: the trees' roots and entry
// counts, the free list and the data mark (the data file's slot count and
// last sequence number the trees match).  Pages are copy-on-write: a page
// that a checkpoint which may be durable uses is never written again until
// a later checkpoint is durable (index_file_impl.h has the invariants), so
// the checkpoint the header names is whole on disk whatever was written
// since, and an open after a crash loads it and replays only the data
// file's slots after its mark.  A checkpoint writes the changed pages and
// the free list, syncs, then writes the header and syncs.  Close is a
// checkpoint that also marks the header clean.  A header whose checkpoint
// does not check out is rebuilt from the data file, as is a version 1
// file.
//
// Readers beside a writer.  A reader in another process that reads the
// trees of checkpoint c holds the lock ReaderSlot(c, pid) on the file
// (io/lock_layout.h).  A page the writer frees at checkpoint f waits, listed
// free in every checkpoint it writes, until no lock lies below
// ReaderSlot(f, 0): the writer looks once per batch of such pages, at each
// checkpoint and at a writable open (where the free list loaded counts as
// freed at the loaded checkpoint).  So every page of a checkpoint a reader
// holds stays as it was for as long as it holds it, and the file grows
// meanwhile; with no reader, one lookup per checkpoint.  Nothing but a
// scratch file is ever cut or reset in place: a writer's rebuild makes a
// new file (Recreate) and renames it over the old one, which readers keep
// through their descriptors.
//
// Terms (checkpoint, mark, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "btree/btree.h"
#include "io/env.h"
#include "isam.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

class CachePool;

inline constexpr size_t kIndexPairingIdLength = 16;
// The name, beside the index file, under which a replacement is made.
inline constexpr const char* kRebuildSuffix = ".rebuild";
inline constexpr uint32_t kIndexPageSize = 4096;

// Where the data file stood when the index was last made to match it.
struct DataMark {
  uint64_t slot_count = 0;
  uint64_t last_sequence = 0;
  bool operator==(const DataMark&) const = default;
};

struct IndexFileOptions {
  bool read_only = false;
  // A writable file is held with the table to itself: no reader may have
  // it open meanwhile (io/writer_locks.h; ISAM_LOCKED while one has).
  bool exclusive = false;
  // The budget of frames the file's page cache shares with other files
  // (cache/cache_pool.h; the engine's, for the tables it opens), which
  // must outlive the file and is used under the same lock as every file
  // in it.  Null: the cache has a budget of its own of cache_bytes, held
  // to a sixteenth of the machine's memory (see EffectiveCacheBytes).
  CachePool* pool = nullptr;
  // The most the file's cache holds, whole pages: of the pool's budget
  // when it has one (kWholeBudget: no bound but the pool's), else its own
  // budget.  Frames are made as pages first need them, so a small index
  // costs only its own pages whatever the bound.
  size_t cache_bytes = ISAM_DEFAULT_INDEX_CACHE_BYTES;
};

// IndexFileOptions::cache_bytes for a file that may take all of its pool.
inline constexpr size_t kWholeBudget = ~size_t{0};

// The cache bound an open without a pool uses for `requested` bytes: at
// most a sixteenth of the physical memory, so that a catalogue of several
// large tables cannot crowd a small machine out of memory with its caches.
size_t EffectiveCacheBytes(size_t requested);

// The engine's budget for the caches of all its index files: a quarter of
// the physical memory (ISAM_DEFAULT_INDEX_CACHE_BYTES where that cannot be
// learnt).
size_t DefaultCacheBudget();

class IndexFile {
 public:
  // Creates a new index file (ISAM_FILE_EXISTS if anything is there) with
  // an empty tree per key, written clean with an all-zero data mark, synced.
  static Status Create(Env* env, const std::string& path, const TableSchema& schema,
                       const uint8_t pairing_id[kIndexPairingIdLength],
                       const IndexFileOptions& options, std::unique_ptr<IndexFile>* out);

  // Opens an existing index file: takes the lock (a writable open the
  // writer's locks, io/writer_locks.h; a read-only open the presence byte
  // shared, io/lock_layout.h; ISAM_LOCKED) and reads the header
  // (ISAM_CORRUPT if it does not check out, ISAM_BAD_VERSION for a newer
  // format, ISAM_NOT_PAIRED for a non-empty file that is no index file:
  // MayBeIndexHeader with `pairing`, the data file's pairing id when known,
  // says it cannot be one).  Does not judge whether the index matches a
  // data file: the caller compares schema(), pairing_id(), clean() and
  // mark() and calls Rebuild() when they differ.
  static Status Open(Env* env, const std::string& path, const IndexFileOptions& options,
                     std::unique_ptr<IndexFile>* out, const uint8_t* pairing = nullptr);

  // Replaces the index file at `replace` (damaged, out of date or missing)
  // with an empty one, dirty, that goes by `path` in messages.  A caller
  // that holds the old file open names its real path as `replace`; empty
  // means `path`, and a lock another opener holds on the file there is
  // ISAM_LOCKED.  The new file is made beside it under its name +
  // kRebuildSuffix, locked,
  // given the owner and mode of `like` (when not null; the mode alone if
  // the caller may not give the file away), synced and renamed over
  // `replace`, the directory synced.  A failed directory sync fails the
  // call, unless `name_sync` is given: it then receives the failure and
  // the call goes on with the new file, whose name may not survive a crash
  // (the old file, dirty or damaged, would then be back).  Nothing is ever written into the file
  // that was at `path`: a symbolic link there is replaced, not followed,
  // and another name of a hard-linked file keeps its bytes.
  static Status Recreate(Env* env, const std::string& path, const TableSchema& schema,
                         const uint8_t pairing_id[kIndexPairingIdLength],
                         const IndexFileOptions& options, std::unique_ptr<IndexFile>* out,
                         const FileStat* like = nullptr, const std::string& replace = "",
                         Status* name_sync = nullptr);

  // Recreate in two steps, for a rebuild that must not lose the old index
  // if it fails: CreateBeside makes the new file as Recreate does but
  // leaves it under its rebuild name (the old file stays at `replace`,
  // untouched, and with `replace` empty the lock taken on it is held until
  // the rename); Install then renames it over the old one and syncs the
  // directory (`name_sync` as for Recreate).  A file never installed is
  // removed when the IndexFile is destroyed.
  static Status CreateBeside(Env* env, const std::string& path, const TableSchema& schema,
                             const uint8_t pairing_id[kIndexPairingIdLength],
                             const IndexFileOptions& options, std::unique_ptr<IndexFile>* out,
                             const FileStat* like = nullptr, const std::string& replace = "");
  Status Install(Status* name_sync = nullptr);
  // For a copy inherited across fork: the file made beside, not yet
  // installed, stays on the disk when this object is destroyed (the
  // parent still builds into it).
  void KeepBesideFile();

  // An index in an unnamed scratch file beside `near_path`, for a read-only
  // open that must rebuild: it is never clean and vanishes when destroyed.
  static Status CreateTemporary(Env* env, const std::string& near_path, const TableSchema& schema,
                                const uint8_t pairing_id[kIndexPairingIdLength],
                                const IndexFileOptions& options, std::unique_ptr<IndexFile>* out);

  // As CreateTemporary, in a scratch file in memory (Env::OpenMemory): for
  // when no disk has room for the index.
  static Status CreateInMemory(Env* env, const std::string& near_path, const TableSchema& schema,
                               const uint8_t pairing_id[kIndexPairingIdLength],
                               const IndexFileOptions& options, std::unique_ptr<IndexFile>* out);

  ~IndexFile();

  const TableSchema& schema() const;
  const uint8_t* pairing_id() const;
  bool clean() const;  // as the header said at open
  // True when the header at open was of an older format (which the open
  // takes for an index out of date).
  bool older_format() const;
  DataMark mark() const;
  size_t TEST_key_count() const;
  uint64_t file_bytes() const;
  uint64_t pages_in_use() const;

  // The tree of key k (0-based).
  BTree* tree(size_t k);

  // Throws every tree away and starts the file afresh with `schema` and
  // `pairing_id` (all pages dropped, the file cut back to its header).
  // Used before bulk loading every key in a rebuild; the file is dirty
  // afterwards.  The one place an index file is cut: the engine resets
  // only scratch files (CreateTemporary, CreateInMemory), which no other
  // process can open; a writer's index file is replaced, never reset, as
  // a reader may hold its pages.
  Status Reset(const TableSchema& schema, const uint8_t pairing_id[kIndexPairingIdLength]);

  // Writes a header that names no checkpoint and syncs it: nothing on the
  // disk vouches for the trees any more until the next checkpoint (before
  // compaction swaps the data file).
  Status MarkDirty();

  // Where this very file is now, links resolved (File::RealPath).
  Status RealPath(std::string* real) const;

  // Writes dirty pages and syncs; the header is not touched.
  Status Flush();

  // Writes up to `max_pages` of the pages changed since the last checkpoint
  // without a sync, going on from where the last call stopped: the part of
  // the next checkpoint's work that needs no sync, in slices.  *done when
  // no changed page was left past that point.  These are fresh pages only,
  // as for an eviction; a page changed again is written again.
  Status WriteSome(size_t max_pages, bool* done);

  // For a file opened read-only: lets the trees change from now on while
  // the file stays exactly as it is.  Pages are copied before a change as
  // always (the checkpoint's pages are never changed in place), and every
  // page so made lives only in the cache, which never writes nor evicts it
  // (PageCache::HoldDirtyPages).  At most min(max_pages, half the cache's
  // frames) pages are made: a change that finds that many already made
  // fails with ISAM_NO_MEMORY, and the trees may then be partly changed,
  // so the caller drops the object.  ISAM_BAD_ARGUMENT on a writable file.
  Status HoldChangesInMemory(uint64_t max_pages);

  // A checkpoint over `mark` (the data file's slots the trees match, all of
  // them durable): the pages changed since the last one, the free list,
  // then the header, each synced.  Nothing when nothing changed since a
  // checkpoint over the same mark.  On failure the last checkpoint that
  // may be durable stays whole and the file goes on as before.
  Status Checkpoint(const DataMark& mark);
  // The header (as read at open, or since written) names a checkpoint.
  bool has_checkpoint() const;
  // Its number (0: none).
  uint64_t checkpoint() const;
  // For a reader of another process's index (file opened read-only):
  // takes ReaderSlot(checkpoint(), pid) shared on the file (io/
  // lock_layout.h), held until the object is destroyed, so that the writer
  // reuses none of the checkpoint's pages, then reads the header again.
  // *still is false, and the lock dropped, when it names another
  // checkpoint by then: the pages may have been freed before the lock.
  Status AnchorReader(uint64_t pid, bool* still);
  bool changed_since_checkpoint() const;

  // A checkpoint that marks the header clean with `mark`.  The object must
  // not be used afterwards, except to destroy it.
  Status Close(const DataMark& mark);

  // Checks the header, every page's checksum and type, and every tree's
  // order, levels and entry count; reports each finding as (page, message)
  // and returns ISAM_CORRUPT if there was any.
  Status Verify(const std::function<void(uint64_t page, const std::string& message)>& report);

  struct Impl;

 private:
  explicit IndexFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace isam
