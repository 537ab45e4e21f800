// Deleting an afile, and every afile of a job.  The steps of one afile
// run in the order that keeps a crash harmless (drcatalog.h): catalogFlag
// cleared, then the chunk info records, the chunk map records and the
// metadata record deleted.  Each set of records is walked and deleted in
// one pass: a delete leaves the walk's position on the deleted record, so
// the next step of the set delivers the record that followed it.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

namespace {

namespace engine = drcatalog::engine;

using drcatalog::kChunkInfoKey;
using drcatalog::kChunkInfoKeyLength;
using drcatalog::kChunkMapAFileKey;
using drcatalog::kChunkMapAFileKeyLength;

// Deletes every record of the set the first `significant` bytes of key
// begin.  101 at the set's end is success.
template <typename Rec, size_t N>
int DeleteSet(const ifil& table, int key_number, const drcatalog::KeyValue<N>& key,
              int significant) {
  Rec record;
  int st = engine::ReadFirstInSet(table, key_number, key.data(), &record, significant);
  while (st == ISAM_OK) {
    st = engine::Delete(table);
    if (st != ISAM_OK) return st;
    st = engine::ReadNextInSet(table, key_number, &record);
  }
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}

// The (chunkGroupId, chunkId) pairs of the afile's chunk map, each once;
// *found tells whether it has any record.
int ChunkPairsOf(const ifil& chunk_map, uint32_t afileId,
                 std::vector<std::pair<uint32_t, uint32_t>>* pairs, bool* found) {
  drcatalog::KeyValue<kChunkMapAFileKeyLength> key;
  key.PutU32(0, afileId);
  AFileChunkMapRec record;
  int st = engine::ReadFirstInSet(chunk_map, kChunkMapAFileKey, key.data(), &record,
                                  drcatalog::kChunkMapAFileSegment);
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

int CDRDatabase::DeleteAFile(uint32_t afileId) {
  if (chunkMapTable == nullptr || chunkInfoTable == nullptr || metaDataTable == nullptr)
    return DR_BAD_ARGUMENT;
  auto meta = std::make_unique<AFileMetaDataRec>();  // 19 KiB: not on the stack
  drcatalog::KeyValue<drcatalog::kIdKeyLength> id_key;
  id_key.PutU32(0, afileId);
  int st = engine::ReadEqual(*metaDataTable, drcatalog::kIdKey, id_key.data(), meta.get());
  if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  const bool has_meta = st == ISAM_OK;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  bool has_chunks = false;
  st = ChunkPairsOf(*chunkMapTable, afileId, &pairs, &has_chunks);
  if (st != ISAM_OK) return st;
  if (!has_meta && !has_chunks) return ISAM_NO_RECORD;

  // 1. No longer catalogued, before anything of it goes.  The chunk map
  // walk above read another table, so the metadata record is still the
  // current one of its table.
  if (has_meta && meta->catalogFlag != 0) {
    meta->catalogFlag = 0;
    st = engine::Rewrite(*metaDataTable, meta.get());
    if (st != ISAM_OK) return st;
  }
  // 2. Its chunk info: the afile's own records, then those stored for it
  // under the chunks of its chunk map.
  drcatalog::KeyValue<kChunkInfoKeyLength> info_key;
  info_key.PutU32(drcatalog::kChunkInfoAFileAt, afileId);
  st = DeleteSet<ChunkInfoRec>(*chunkInfoTable, kChunkInfoKey, info_key,
                               drcatalog::kChunkInfoOwnerPrefix);
  for (size_t i = 0; st == ISAM_OK && i < pairs.size(); ++i) {
    if (pairs[i].first == 0 && pairs[i].second == 0) continue;  // done above
    info_key.PutU32(drcatalog::kChunkInfoGroupAt, pairs[i].first);
    info_key.PutU32(drcatalog::kChunkInfoChunkAt, pairs[i].second);
    st = DeleteSet<ChunkInfoRec>(*chunkInfoTable, kChunkInfoKey, info_key,
                                 drcatalog::kChunkInfoOwnerPrefix);
  }
  if (st != ISAM_OK) return st;
  // 3. Its chunk map.
  drcatalog::KeyValue<kChunkMapAFileKeyLength> map_key;
  map_key.PutU32(0, afileId);
  st = DeleteSet<AFileChunkMapRec>(*chunkMapTable, kChunkMapAFileKey, map_key,
                                   drcatalog::kChunkMapAFileSegment);
  if (st != ISAM_OK) return st;
  // 4. Its metadata record, read again: the rewrite kept it current, but a
  // read by id says so without relying on that.
  if (has_meta) {
    st = engine::ReadEqual(*metaDataTable, drcatalog::kIdKey, id_key.data(), meta.get());
    if (st == ISAM_OK) st = engine::Delete(*metaDataTable);
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  }
  return ISAM_OK;
}

int CDRDatabase::DeleteJob(uint64_t jobId, uint32_t* afilesDeleted) {
  if (afilesDeleted != nullptr) *afilesDeleted = 0;
  if (chunkMapTable == nullptr || chunkInfoTable == nullptr || metaDataTable == nullptr)
    return DR_BAD_ARGUMENT;
  // The ids first, then the deletes: DeleteAFile reads the metadata table
  // by another key, which would move this walk.
  std::vector<uint32_t> ids;
  auto scratch = std::make_unique<AFileMetaDataRec>();
  drcatalog::KeyValue<drcatalog::kJobKeyLength> key;
  key.PutU32(0, static_cast<uint32_t>(jobId >> 32));
  key.PutU32(4, static_cast<uint32_t>(jobId));
  int st = engine::ReadFirstInSet(*metaDataTable, drcatalog::kJobKey, key.data(), scratch.get(),
                                  drcatalog::kJobSegment);
  while (st == ISAM_OK) {
    ids.push_back(scratch->afileId);
    st = engine::ReadNextInSet(*metaDataTable, drcatalog::kJobKey, scratch.get());
  }
  if (st != ISAM_NO_RECORD) return st;
  uint32_t deleted = 0;
  for (uint32_t id : ids) {
    st = DeleteAFile(id);
    if (st == ISAM_OK) ++deleted;
    if (afilesDeleted != nullptr) *afilesDeleted = deleted;
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
  }
  return deleted > 0 ? ISAM_OK : ISAM_NO_RECORD;
}
