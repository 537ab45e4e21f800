// Chunk info records: storing them, and finding a chunk's record by its
// exact key with one fallback to the record that serves every sequence
// number (chunkSeq 0).
//
// Key 1 is (chunkGroupId, chunkId, afileId, chunkSeq).  A chunk's record
// has afileId 0; an afile's record has both chunk ids 0.  So the afileId
// argument counts only when both chunk ids are 0.
#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

namespace {

int Lookup(const ifil& table, ChunkInfoRec* record, uint32_t chunkId, uint32_t chunkGroupId,
           uint32_t afileId, uint32_t chunkSeq) {
  const bool afile_record = chunkId == 0 && chunkGroupId == 0;
  drcatalog::KeyValue<drcatalog::kChunkInfoKeyLength> key;
  key.PutU32(drcatalog::kChunkInfoGroupAt, chunkGroupId);
  key.PutU32(drcatalog::kChunkInfoChunkAt, chunkId);
  key.PutU32(drcatalog::kChunkInfoAFileAt, afile_record ? afileId : 0);
  key.PutU32(drcatalog::kChunkInfoSeqAt, chunkSeq);
  return drcatalog::engine::ReadEqual(table, drcatalog::kChunkInfoKey, key.data(), record);
}

}  // namespace

int CDRDatabase::AddChunkData(ChunkInfoRec* record) { return AddData(chunkInfoTable, record); }

// Only a missing record (101) leads to the fallback: answering an engine
// failure with another record would report the failure as success.
int CDRDatabase::GetChunkData(ChunkInfoRec* record, uint32_t chunkId, uint32_t chunkGroupId,
                              uint32_t afileId, uint32_t chunkSeq) {
  if (record == nullptr || chunkInfoTable == nullptr) return DR_BAD_ARGUMENT;
  const int st = Lookup(*chunkInfoTable, record, chunkId, chunkGroupId, afileId, chunkSeq);
  if (st != ISAM_NO_RECORD || chunkSeq == 0) return st;
  return Lookup(*chunkInfoTable, record, chunkId, chunkGroupId, afileId, 0);
}
