// The chunk map: storing records and handing back an afile's chunks in
// restore order (ascending unsigned chunkId, stable).
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"

namespace {

constexpr int kAFileKey = 2;  // afileId, duplicates
constexpr size_t kAFileKeyLength = sizeof(uint32_t) + ISAM_DUPLICATE_SUFFIX;

}  // namespace

bool compare_chunk_ids(AFileChunkMapRec a, AFileChunkMapRec b) { return a.chunkId < b.chunkId; }

int CDRDatabase::AddChunkMapRecord(AFileChunkMapRec* record) {
  return AddData(chunkMapTable, record);
}

// The records come through key 2 in the order the engine keeps equal
// values (the order they were added); std::list::sort is stable, so equal
// chunkIds keep that order.  The sorted run is spliced onto the caller's
// list on every path, after an engine error too.
int CDRDatabase::GetChunksToRestore(uint32_t afileId, std::list<AFileChunkMapRec>* chunks) {
  if (chunks == nullptr || chunkMapTable == nullptr) return DR_BAD_ARGUMENT;
  std::list<AFileChunkMapRec> run;
  drcatalog::KeyValue<kAFileKeyLength> key;
  key.PutU32(0, afileId);
  AFileChunkMapRec scratch;
  int st = drcatalog::engine::ReadFirstInSet(*chunkMapTable, kAFileKey, key.data(), &scratch,
                                             sizeof afileId);
  while (st == ISAM_OK) {
    run.push_back(scratch);
    st = drcatalog::engine::ReadNextInSet(*chunkMapTable, kAFileKey, &scratch);
  }
  if (st == ISAM_NO_RECORD && !run.empty()) st = ISAM_OK;
  run.sort(compare_chunk_ids);
  chunks->splice(chunks->end(), run);
  return st;
}
