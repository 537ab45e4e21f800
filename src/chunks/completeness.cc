// isAFileCatalogged: the afile's metadata record is marked as catalogued
// and its chunk map holds the sequence numbers 1..N, each exactly once (N
// the number of its records).  One pass with a table of seen numbers: a
// number outside 1..N or seen before means some number of 1..N is missing.
#include <vector>

#include "drcatalog.h"

bool CDRDatabase::isAFileCatalogged(uint32_t afileId) {
  AFileMetaDataRec meta;
  if (GetAFileMetaDataInfo(afileId, &meta) != ISAM_OK) return false;
  if (meta.catalogFlag == 0) return false;
  std::list<AFileChunkMapRec> chunks;
  if (GetChunksToRestore(afileId, &chunks) != ISAM_OK) return false;
  if (chunks.empty()) return false;
  const size_t n = chunks.size();
  std::vector<bool> seen(n + 1, false);
  for (const AFileChunkMapRec& c : chunks) {
    if (c.chunkSeq == 0 || c.chunkSeq > n || seen[c.chunkSeq]) return false;
    seen[c.chunkSeq] = true;
  }
  return true;
}
