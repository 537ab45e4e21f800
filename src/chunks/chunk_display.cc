// The display record of an afile: the texts and value of the info record
// of its first chunk, and whether the afile is completely catalogued.
//
// What each path writes into the caller's DrChunkDisplayInfo:
//   GetChunksToRestore fails (101: no chunks)  its status, nothing written
//   no chunk qualifies                        0, isCatalogued false only
//   GetChunkData fails                        its status, isCatalogued false
//   success                                   0, every field
#include <algorithm>
#include <cstring>

#include "drcatalog.h"

namespace {

// Copies the text of a source field of source_length bytes into a 128-byte
// display field: at most 127 bytes and a NUL, cut where the source has no
// NUL within that bound.  Bytes behind the NUL keep what they held.
template <size_t kOut>
void CopyText(char (&out)[kOut], const char* source, size_t source_length) {
  const size_t n = std::min(::strnlen(source, source_length), kOut - 1);
  std::memcpy(out, source, n);
  out[n] = '\0';
}

}  // namespace

int CDRDatabase::GetChunkInfoToDisplay(uint32_t afileId, DrChunkDisplayInfo& info) {
  std::list<AFileChunkMapRec> chunks;
  const int st = GetChunksToRestore(afileId, &chunks);
  if (st != ISAM_OK) return st;
  info.isCatalogued = false;

  const auto chosen = displayFirstChunk
                          ? chunks.begin()
                          : std::find_if(chunks.begin(), chunks.end(),
                                         [](const AFileChunkMapRec& c) { return c.chunkSeq == 1; });
  if (chosen == chunks.end()) return ISAM_OK;

  ChunkInfoRec data;
  std::memset(&data, 0, sizeof data);
  const int found =
      GetChunkData(&data, chosen->chunkId, chosen->chunkGroupId, afileId, chosen->chunkSeq);
  if (found != ISAM_OK) return found;

  info.detailValue = data.detailValue;
  CopyText(info.detailText, data.detailText, sizeof data.detailText);
  CopyText(info.nameText, data.nameText, sizeof data.nameText);
  info.isCatalogued = isAFileCatalogged(afileId);
  return ISAM_OK;
}
