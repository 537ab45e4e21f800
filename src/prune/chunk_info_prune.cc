// The sweep of chunk info records that no afile reaches any more.  A
// chunk's own records (group, chunk, 0, seq) may serve several afiles, and
// no key of the chunk map finds the afiles of a chunk, so DeleteAFile
// leaves them; this pass over both tables finds the ones left over.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "prune/mapped_vector.h"
#include "prune/prune_walk.h"
#include "tables/table_keys.h"

namespace drcatalog::prune {
namespace {

// Entries the arrays start with (a page's worth and more), so that a
// small catalogue does not map a page for every doubling.
constexpr size_t kFirstCapacity = 4096;

uint64_t PairOf(uint32_t group, uint32_t chunk) { return (uint64_t{group} << 32) | chunk; }

template <typename T>
void SortDistinct(MappedVector<T>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

template <typename T>
bool Has(const MappedVector<T>& sorted, T value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

}  // namespace

int WalkChunkInfo(const PruneTables& tables, Mode mode, PrunePlan* taken) {
  // 1. What the chunk map still names, as sorted arrays in memory of
  // their own (mapped_vector.h), which goes back to the kernel when the
  // sweep ends.
  MappedVector<uint64_t> pairs;
  MappedVector<uint32_t> afiles;
  pairs.reserve(kFirstCapacity);
  afiles.reserve(kFirstCapacity);
  AFileChunkMapRec map;
  int st = engine::ReadFirst(tables.chunk_map, kWalkKey, &map);
  while (st == ISAM_OK) {
    pairs.push_back(PairOf(map.chunkGroupId, map.chunkId));
    // The walk key holds an afile's records together: one entry per run.
    if (afiles.empty() || afiles.back() != map.afileId) afiles.push_back(map.afileId);
    st = engine::ReadNext(tables.chunk_map, kWalkKey, &map);
  }
  if (st != ISAM_NO_RECORD) return st;
  SortDistinct(&pairs);
  SortDistinct(&afiles);

  // 2. The chunk info records nothing names, deleted as the walk meets
  // them (the walk goes on from a deleted record).  An afile's own records
  // (0, 0, afileId, seq) are DeleteAFile's, never the sweep's.
  auto meta = std::make_unique<AFileMetaDataRec>();
  auto info = std::make_unique<ChunkInfoRec>();
  st = engine::ReadFirst(tables.chunk_info, kWalkKey, info.get());
  while (st == ISAM_OK) {
    bool orphan = false;
    const bool chunk_record = info->chunkGroupId != 0 || info->chunkId != 0;
    if (chunk_record && info->afileId == 0) {
      orphan = !Has(pairs, PairOf(info->chunkGroupId, info->chunkId));
    } else if (chunk_record && !Has(afiles, info->afileId)) {
      KeyValue<kIdKeyLength> id_key;
      id_key.PutU32(0, info->afileId);
      const int found = engine::ReadEqual(tables.metadata, kIdKey, id_key.data(), meta.get());
      if (found != ISAM_OK && found != ISAM_NO_RECORD) return found;
      orphan = found == ISAM_NO_RECORD;
    }
    if (orphan) {
      if (mode == Mode::kDelete) {
        st = engine::Delete(tables.chunk_info);
        if (st != ISAM_OK) return st;
      }
      ++taken->chunk_info_records;
    }
    st = engine::ReadNext(tables.chunk_info, kWalkKey, info.get());
  }
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}

}  // namespace drcatalog::prune

int CDRDatabase::PruneChunkInfo(uint64_t* recordsDeleted) {
  if (recordsDeleted != nullptr) *recordsDeleted = 0;
  if (chunkMapTable == nullptr || chunkInfoTable == nullptr || metaDataTable == nullptr)
    return DR_BAD_ARGUMENT;
  drcatalog::PrunePlan taken;
  const int st = drcatalog::prune::WalkChunkInfo({*chunkMapTable, *chunkInfoTable, *metaDataTable},
                                                 drcatalog::prune::Mode::kDelete, &taken);
  if (recordsDeleted != nullptr) *recordsDeleted = taken.chunk_info_records;
  return st;
}
