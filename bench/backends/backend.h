// Backend: one storage engine holding the catalogue's four tables, as the
// phase runner drives it.  Each backend stores the record images of
// workload/records.h byte for byte and indexes the same key ranges, with
// the engine's own means (secondary indexes, duplicate-sorted subtables).
//
// Contract, for every backend:
//   - Create() makes a new, empty catalogue in an empty directory and opens
//     it; Open() opens an existing one (recovering it if the engine does);
//     Close() closes everything.  Create/Open follow Close, never each other.
//   - Every phase runs in batches of at most 10,000 operations:
//     BeginBatch(writes), the calls, EndBatch().  A backend with
//     transactions runs each batch as one (a write transaction when
//     `writes`, else a read transaction); one without ignores the two.
//   - Reads fill a caller's buffer of the table's record length and return
//     false when no record matches.  A backend error is fatal: it throws
//     BackendError (the benchmark, not the engine, uses exceptions).
//   - Rewrite replaces the metadata record with the same afileId as the
//     given image, read just before by ReadMetadata.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "isam.h"
#include "workload/records.h"

namespace drbench {

struct BackendError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds a key value of `range` from a record image.
inline std::string KeyOf(const uint8_t* record, const KeyRange& range) {
  return std::string(reinterpret_cast<const char*>(record) + range.offset, range.length);
}

using ChunkImage = std::array<uint8_t, chunkmap::kLength>;

// Restore order: ascending chunkId (unsigned), stable, over out[from..].
inline void SortRestoreOrder(std::vector<ChunkImage>* out, size_t from) {
  std::stable_sort(out->begin() + static_cast<std::ptrdiff_t>(from), out->end(),
                   [](const ChunkImage& x, const ChunkImage& y) {
                     return GetU32(x.data(), chunkmap::kChunkId) <
                            GetU32(y.data(), chunkmap::kChunkId);
                   });
}

// Sorted, distinct job ids.
inline void SortDistinct(std::vector<uint64_t>* jobs) {
  std::sort(jobs->begin(), jobs->end());
  jobs->erase(std::unique(jobs->begin(), jobs->end()), jobs->end());
}

// Page cache given to every peer that takes a size: what our engine gives
// each index file by default, for each of the four tables.  (The engine
// also holds each cache to a sixteenth of the machine's memory, which on
// the benchmark machine is above the default.)
inline constexpr uint64_t kCacheBytes = 4 * ISAM_DEFAULT_INDEX_CACHE_BYTES;
inline std::string CacheMiB() { return std::to_string(kCacheBytes >> 20) + " MiB"; }

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string name() const = 0;
  // Durability and cache settings, stated in the report beside the figures.
  virtual std::string settings() const = 0;

  virtual void Create(const std::string& dir) = 0;
  virtual void Open(const std::string& dir) = 0;
  virtual void Close() = 0;
  // What the last Open did beyond opening (e.g. "index rebuilt"), if the
  // engine tells.
  virtual std::string OpenNote() const { return {}; }

  virtual void BeginBatch(bool /*writes*/) {}
  virtual void EndBatch() {}
  virtual void AddChunkMap(const uint8_t* record) = 0;
  virtual void AddChunkInfo(const uint8_t* record) = 0;
  virtual void AddMetadata(const uint8_t* record) = 0;
  virtual void AddOml(const uint8_t* record) = 0;

  // Exact read on chunk map key 1 (afileId, chunkGroupId, chunkId, chunkSeq).
  virtual bool ReadChunkMap(const uint8_t key[16], uint8_t* record) = 0;
  // Every chunk map record of the afile, in restore order (ascending
  // chunkId, stable); appended to `out` as whole images.
  virtual void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) = 0;
  virtual bool ReadMetadata(uint32_t afile_id, uint8_t* record) = 0;
  virtual void RewriteMetadata(const uint8_t* record) = 0;
  // Walks the whole metadata table in key-1 order; returns the count and
  // the sum of the catalogFlag words seen (so the walk cannot be skipped).
  virtual uint64_t WalkMetadata(uint64_t* flag_sum) = 0;
  // The metadata record with the highest afileId among those whose name
  // equals `name` (256 bytes, NUL-padded) without regard to case, as the
  // catalogue's lookup by name defines it; false if none.  Done as a
  // skip-scan of the name key (backends/name_scan.h).
  virtual bool LookupByName(const std::string& name, uint8_t* record) = 0;
  // Afile ids of one job, in job-index order.
  virtual void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) = 0;
  // Distinct job ids of one application type, or of all records for 0,
  // ascending, replacing the contents of `out`.
  virtual void JobList(uint32_t app_type, std::vector<uint64_t>* out) = 0;

  // Deletes an afile: its metadata record, the chunk map records `chunks`
  // (read before by ChunksToRestore) and each chunk's info record (key
  // (chunkGroupId, chunkId, 0, chunkSeq)), each by its key.  False when a
  // backend does not delete (the delete phases then skip it).
  virtual bool DeleteAfile(uint32_t /*afile_id*/, const std::vector<ChunkImage>& /*chunks*/) {
    return false;
  }
  // Gives the space of deleted records back to the file system with the
  // engine's own means; called between Open and Close.
  virtual void Compact() {}

  // ---- The season (driver/season.h), where chunks are shared by afiles ----
  // Deletes an afile's metadata record and its chunk map records `chunks`
  // (read before by ChunksToRestore), leaving every chunk info record: the
  // sweep below, or DeleteChunkInfo, takes those no afile names any more.
  // False when a backend does not delete (the season then does not run).
  virtual bool DeleteAfileKeepInfo(uint32_t /*afile_id*/,
                                   const std::vector<ChunkImage>& /*chunks*/) {
    return false;
  }
  // The engine's or the library's own sweep of the chunk info records no
  // chunk map record names; *deleted receives the count.  False when the
  // backend has none: the season then deletes the records it knows to be
  // unnamed with DeleteChunkInfo.
  virtual bool SweepChunkInfo(uint64_t* /*deleted*/) { return false; }
  // Reads the chunk info record of key (chunkGroupId, chunkId, 0, chunkSeq)
  // (ChunkInfoKeyOf) into record (chunkinfo::kLength); false if none.
  virtual bool ReadChunkInfo(const uint8_t /*key*/[16], uint8_t* /*record*/) {
    throw BackendError(name() + ": no chunk info read");
  }
  // Deletes the chunk info record of key (chunkGroupId, chunkId, 0,
  // chunkSeq) (ChunkInfoKeyOf), which must be there.
  virtual void DeleteChunkInfo(const uint8_t /*key*/[16]) {
    throw BackendError(name() + ": no chunk info delete");
  }
  // Writes a copy of the open catalogue into the new directory `dir` with
  // the engine's own online backup, the catalogue staying open; false when
  // the engine has none.
  virtual bool Backup(const std::string& /*dir*/) { return false; }
  // The memory of the engine's own page cache, in bytes, where the
  // backend can tell it apart from the rest of the process's; false when
  // it cannot.
  virtual bool CacheBytes(uint64_t* /*bytes*/) const { return false; }

 protected:
  // DeleteAfile for a backend that deletes with DeleteAfileKeepInfo and
  // DeleteChunkInfo: the afile, then each of its chunks' info record.
  bool DeleteAfileAndItsInfo(uint32_t afile_id, const std::vector<ChunkImage>& chunks);
};

// The chunk info key of a chunk map record: (chunkGroupId, chunkId, 0,
// chunkSeq), 16 bytes.
inline void ChunkInfoKeyOf(const ChunkImage& chunk, uint8_t key[16]) {
  std::memcpy(key, chunk.data() + chunkmap::kChunkGroupId, 8);
  std::memset(key + 8, 0, 4);
  std::memcpy(key + 12, chunk.data() + chunkmap::kChunkSeq, 4);
}

inline bool Backend::DeleteAfileAndItsInfo(uint32_t afile_id,
                                           const std::vector<ChunkImage>& chunks) {
  if (!DeleteAfileKeepInfo(afile_id, chunks)) return false;
  for (const ChunkImage& c : chunks) {
    uint8_t key[16];
    ChunkInfoKeyOf(c, key);
    DeleteChunkInfo(key);
  }
  return true;
}

}  // namespace drbench
