// The twelve process-wide definition objects of the catalogue's tables.
//
// clang-format off
//   table       key  record bytes  segment  dups  key length  holds
//   chunk map   1    4..19         16       no    16          afileId, chunkGroupId, chunkId, chunkSeq
//   chunk map   2    4..7          4        yes   8           afileId
//   chunk info  1    128..143      16       no    16          chunkGroupId, chunkId, afileId, chunkSeq
//   metadata    1    4..7          4        no    4           afileId
//   metadata    2    8..11         4        yes   8           appType
//   metadata    3    60..67        8        yes   12          jobIdHigh, jobIdLow
//   metadata    4    68..323       256      yes   260         afileName
//   metadata    5    60..323       264      yes   268         job id, afileName
//   OML data    1    0..31         32       no    32          omlName
// clang-format on
//
// A key with duplicates is 4 bytes longer than its segment: the engine's
// record-number suffix.  Every definition: file number -1 (the engine picks
// the numbers), extents 4096, modes ISAM_MODE_SHARED, table number 0 until
// an open writes it.
#include <cstddef>

#include "drcatalog.h"

namespace {

// Default file names; the first open or create replaces them with the base
// path and nothing restores them.
char kChunkMapName[] = "aFileChunkMap";
char kChunkInfoName[] = "chunkInfo";
char kMetaDataName[] = "DRAFILEMETADATADB";
char kOMLDataName[] = "DROMLDATADB";

constexpr uint16_t kExtent = 4096;
constexpr int16_t kMode = ISAM_MODE_SHARED;

template <typename Rec>
constexpr uint16_t Length() {
  return static_cast<uint16_t>(sizeof(Rec));
}

constexpr uint16_t Offset(size_t offset) { return static_cast<uint16_t>(offset); }

// A key of one segment, all optional pointers null.
constexpr isam_keydef Key(int16_t key_length, bool duplicates, isam_segdef* segment) {
  return isam_keydef{key_length, 0,       static_cast<int16_t>(duplicates ? 1 : 0),
                     0,          0,       1,
                     segment,    nullptr, nullptr,
                     nullptr,    nullptr};
}

}  // namespace

// All twelve are constant-initialised: their values hold before any code of
// the host runs.
constinit isam_segdef AFileChunkMapIndexSegments[2] = {
    {Offset(offsetof(AFileChunkMapRec, afileId)), 16, 0},
    {Offset(offsetof(AFileChunkMapRec, afileId)), 4, 0},
};
constinit isam_keydef AFileChunkMapIndex[2] = {
    Key(16, false, &AFileChunkMapIndexSegments[0]),
    Key(8, true, &AFileChunkMapIndexSegments[1]),
};
constinit ifil AFileChunkMap = {
    kChunkMapName, -1,    Length<AFileChunkMapRec>(), kExtent, kMode,   2,
    kExtent,       kMode, AFileChunkMapIndex,         nullptr, nullptr, 0};

constinit isam_segdef ChunkIndexSegments[1] = {
    {Offset(offsetof(ChunkInfoRec, chunkGroupId)), 16, 0},
};
constinit isam_keydef ChunkIndex[1] = {
    Key(16, false, &ChunkIndexSegments[0]),
};
constinit ifil Chunks = {kChunkInfoName, -1,      Length<ChunkInfoRec>(),
                         kExtent,        kMode,   1,
                         kExtent,        kMode,   ChunkIndex,
                         nullptr,        nullptr, 0};

constinit isam_segdef AFileMetaDataIndexSegments[5] = {
    {Offset(offsetof(AFileMetaDataRec, afileId)), 4, 0},
    {Offset(offsetof(AFileMetaDataRec, appType)), 4, 0},
    {Offset(offsetof(AFileMetaDataRec, jobIdHigh)), 8, 0},
    {Offset(offsetof(AFileMetaDataRec, afileName)), 256, 0},
    {Offset(offsetof(AFileMetaDataRec, jobIdHigh)), 264, 0},
};
constinit isam_keydef AFileMetaDataIndex[5] = {
    Key(4, false, &AFileMetaDataIndexSegments[0]),  Key(8, true, &AFileMetaDataIndexSegments[1]),
    Key(12, true, &AFileMetaDataIndexSegments[2]),  Key(260, true, &AFileMetaDataIndexSegments[3]),
    Key(268, true, &AFileMetaDataIndexSegments[4]),
};
constinit ifil AFileMetaData = {
    kMetaDataName, -1,    Length<AFileMetaDataRec>(), kExtent, kMode,   5,
    kExtent,       kMode, AFileMetaDataIndex,         nullptr, nullptr, 0};

constinit isam_segdef OMLDataIndexSegments[1] = {
    {Offset(offsetof(OMLDataRec, omlName)), 32, 0},
};
constinit isam_keydef OMLDataIndex[1] = {
    Key(32, false, &OMLDataIndexSegments[0]),
};
constinit ifil OMLData = {kOMLDataName, -1,    Length<OMLDataRec>(), kExtent, kMode,   1,
                          kExtent,      kMode, OMLDataIndex,         nullptr, nullptr, 0};

// The segments of keys 3 to 5 rest on the job id and the name lying side
// by side in the record.
static_assert(offsetof(AFileMetaDataRec, jobIdLow) == offsetof(AFileMetaDataRec, jobIdHigh) + 4);
static_assert(offsetof(AFileMetaDataRec, afileName) == offsetof(AFileMetaDataRec, jobIdHigh) + 8);
static_assert(offsetof(AFileChunkMapRec, chunkSeq) == offsetof(AFileChunkMapRec, afileId) + 12);
static_assert(offsetof(ChunkInfoRec, chunkSeq) == offsetof(ChunkInfoRec, chunkGroupId) + 12);
