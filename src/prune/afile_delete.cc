// Deleting an afile, and every afile of a job.  The steps of one afile
// run in the order that keeps a crash harmless (drcatalog.h): catalogFlag
// cleared, then the chunk info records, the chunk map records and the
// metadata record deleted.  Each set of records is walked and deleted in
// one pass (prune_walk.h).
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "prune/prune_walk.h"
#include "tables/table_keys.h"

namespace drcatalog::prune {
namespace {

// Deletes (or counts) every record of the set the first `significant`
// bytes of key begin, adding them to *count.  101 at the set's end is
// success.
template <typename Rec, size_t N>
int DeleteSet(const ifil& table, int key_number, const KeyValue<N>& key, int significant, Mode mode,
              uint64_t* count) {
  Rec record;
  int st = engine::ReadFirstInSet(table, key_number, key.data(), &record, significant);
  while (st == ISAM_OK) {
    if (mode == Mode::kDelete) {
      st = engine::Delete(table);
      if (st != ISAM_OK) return st;
    }
    ++*count;
    st = engine::ReadNextInSet(table, key_number, &record);
  }
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}

// The (chunkGroupId, chunkId) pairs of the afile's chunk map, each once;
// *found tells whether it has any record.
int ChunkPairsOf(const ifil& chunk_map, uint32_t afileId,
                 std::vector<std::pair<uint32_t, uint32_t>>* pairs, bool* found) {
  KeyValue<kChunkMapAFileKeyLength> key;
  key.PutU32(0, afileId);
  AFileChunkMapRec record;
  int st = engine::ReadFirstInSet(chunk_map, kChunkMapAFileKey, key.data(), &record,
                                  kChunkMapAFileSegment);
  *found = st == ISAM_OK;
  while (st == ISAM_OK) {
    pairs->emplace_back(record.chunkGroupId, record.chunkId);
    st = engine::ReadNextInSet(chunk_map, kChunkMapAFileKey, &record);
  }
  std::sort(pairs->begin(), pairs->end());
  pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}

}  // namespace

int WalkAFile(const PruneTables& tables, uint32_t afileId, Mode mode, PrunePlan* taken) {
  auto meta = std::make_unique<AFileMetaDataRec>();  // 19 KiB: not on the stack
  KeyValue<kIdKeyLength> id_key;
  id_key.PutU32(0, afileId);
  int st = engine::ReadEqual(tables.metadata, kIdKey, id_key.data(), meta.get());
  if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  const bool has_meta = st == ISAM_OK;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  bool has_chunks = false;
  st = ChunkPairsOf(tables.chunk_map, afileId, &pairs, &has_chunks);
  if (st != ISAM_OK) return st;
  if (!has_meta && !has_chunks) return ISAM_NO_RECORD;

  // 1. No longer catalogued, before anything of it goes.  The chunk map
  // walk above read another table, so the metadata record is still the
  // current one of its table.
  if (mode == Mode::kDelete && has_meta && meta->catalogFlag != 0) {
    meta->catalogFlag = 0;
    st = engine::Rewrite(tables.metadata, meta.get());
    if (st != ISAM_OK) return st;
  }
  // 2. Its chunk info: the afile's own records, then those stored for it
  // under the chunks of its chunk map.
  KeyValue<kChunkInfoKeyLength> info_key;
  info_key.PutU32(kChunkInfoAFileAt, afileId);
  st = DeleteSet<ChunkInfoRec>(tables.chunk_info, kChunkInfoKey, info_key, kChunkInfoOwnerPrefix,
                               mode, &taken->chunk_info_records);
  for (size_t i = 0; st == ISAM_OK && i < pairs.size(); ++i) {
    if (pairs[i].first == 0 && pairs[i].second == 0) continue;  // done above
    info_key.PutU32(kChunkInfoGroupAt, pairs[i].first);
    info_key.PutU32(kChunkInfoChunkAt, pairs[i].second);
    st = DeleteSet<ChunkInfoRec>(tables.chunk_info, kChunkInfoKey, info_key, kChunkInfoOwnerPrefix,
                                 mode, &taken->chunk_info_records);
  }
  if (st != ISAM_OK) return st;
  // 3. Its chunk map.
  KeyValue<kChunkMapAFileKeyLength> map_key;
  map_key.PutU32(0, afileId);
  st = DeleteSet<AFileChunkMapRec>(tables.chunk_map, kChunkMapAFileKey, map_key,
                                   kChunkMapAFileSegment, mode, &taken->chunk_map_records);
  if (st != ISAM_OK) return st;
  // 4. Its metadata record, read again: the rewrite kept it current, but a
  // read by id says so without relying on that.
  if (has_meta) {
    st = engine::ReadEqual(tables.metadata, kIdKey, id_key.data(), meta.get());
    if (st == ISAM_OK && mode == Mode::kDelete) st = engine::Delete(tables.metadata);
    if (st == ISAM_OK) ++taken->metadata_records;
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  }
  taken->afiles.push_back(afileId);
  return ISAM_OK;
}

// The ids first, then the deletes: WalkAFile reads the metadata table by
// another key, which would move this walk.
int WalkJob(const PruneTables& tables, uint64_t jobId, Mode mode, PrunePlan* taken) {
  std::vector<uint32_t> ids;
  auto scratch = std::make_unique<AFileMetaDataRec>();
  KeyValue<kJobKeyLength> key;
  key.PutU32(0, static_cast<uint32_t>(jobId >> 32));
  key.PutU32(4, static_cast<uint32_t>(jobId));
  int st = engine::ReadFirstInSet(tables.metadata, kJobKey, key.data(), scratch.get(), kJobSegment);
  while (st == ISAM_OK) {
    ids.push_back(scratch->afileId);
    st = engine::ReadNextInSet(tables.metadata, kJobKey, scratch.get());
  }
  if (st != ISAM_NO_RECORD) return st;
  bool any = false;
  for (uint32_t id : ids) {
    st = WalkAFile(tables, id, mode, taken);
    any = any || st == ISAM_OK;
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  }
  return any ? ISAM_OK : ISAM_NO_RECORD;
}

}  // namespace drcatalog::prune

namespace {

namespace prune = drcatalog::prune;

}  // namespace

int CDRDatabase::DeleteAFile(uint32_t afileId) {
  if (chunkMapTable == nullptr || chunkInfoTable == nullptr || metaDataTable == nullptr)
    return DR_BAD_ARGUMENT;
  drcatalog::PrunePlan taken;
  return prune::WalkAFile({*chunkMapTable, *chunkInfoTable, *metaDataTable}, afileId,
                          prune::Mode::kDelete, &taken);
}

int CDRDatabase::DeleteJob(uint64_t jobId, uint32_t* afilesDeleted) {
  if (afilesDeleted != nullptr) *afilesDeleted = 0;
  if (chunkMapTable == nullptr || chunkInfoTable == nullptr || metaDataTable == nullptr)
    return DR_BAD_ARGUMENT;
  drcatalog::PrunePlan taken;
  const int st = prune::WalkJob({*chunkMapTable, *chunkInfoTable, *metaDataTable}, jobId,
                                prune::Mode::kDelete, &taken);
  if (afilesDeleted != nullptr) *afilesDeleted = static_cast<uint32_t>(taken.afiles.size());
  return st;
}
