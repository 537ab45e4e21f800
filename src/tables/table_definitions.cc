// The twelve process-wide definition objects of the catalogue's tables,
// built from the key layouts of table_keys.h.  Every definition: file
// number -1 (the engine picks the numbers), extents 4096, modes
// ISAM_MODE_SHARED, table number 0 until an open writes it.
#include <cstddef>

#include "drcatalog.h"
#include "tables/table_keys.h"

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

// A segment of `length` bytes at `offset`.
constexpr isam_segdef Segment(size_t offset, size_t length) {
  return isam_segdef{static_cast<uint16_t>(offset), static_cast<uint16_t>(length), 0};
}

// A key of one segment of `length` bytes, all optional pointers null.
constexpr isam_keydef Key(size_t length, bool duplicates, isam_segdef* segment) {
  return isam_keydef{static_cast<int16_t>(drcatalog::KeyValueLength(length, duplicates)),
                     0,
                     static_cast<int16_t>(duplicates ? 1 : 0),
                     0,
                     0,
                     1,
                     segment,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
}

}  // namespace

// All twelve are constant-initialised: their values hold before any code of
// the host runs.
namespace keys = drcatalog;

constinit isam_segdef AFileChunkMapIndexSegments[2] = {
    Segment(keys::kChunkMapIdOffset, keys::kChunkMapIdSegment),
    Segment(keys::kChunkMapAFileOffset, keys::kChunkMapAFileSegment),
};
constinit isam_keydef AFileChunkMapIndex[2] = {
    Key(keys::kChunkMapIdSegment, false, &AFileChunkMapIndexSegments[0]),
    Key(keys::kChunkMapAFileSegment, true, &AFileChunkMapIndexSegments[1]),
};
constinit ifil AFileChunkMap = {
    kChunkMapName, -1,    Length<AFileChunkMapRec>(), kExtent, kMode,   2,
    kExtent,       kMode, AFileChunkMapIndex,         nullptr, nullptr, 0};

constinit isam_segdef ChunkIndexSegments[1] = {
    Segment(keys::kChunkInfoOffset, keys::kChunkInfoSegment),
};
constinit isam_keydef ChunkIndex[1] = {
    Key(keys::kChunkInfoSegment, false, &ChunkIndexSegments[0]),
};
constinit ifil Chunks = {kChunkInfoName, -1,      Length<ChunkInfoRec>(),
                         kExtent,        kMode,   1,
                         kExtent,        kMode,   ChunkIndex,
                         nullptr,        nullptr, 0};

constinit isam_segdef AFileMetaDataIndexSegments[5] = {
    Segment(keys::kIdOffset, keys::kIdSegment),
    Segment(keys::kAppTypeOffset, keys::kAppTypeSegment),
    Segment(keys::kJobOffset, keys::kJobSegment),
    Segment(keys::kNameOffset, keys::kNameSegment),
    Segment(keys::kJobNameOffset, keys::kJobNameSegment),
};
constinit isam_keydef AFileMetaDataIndex[5] = {
    Key(keys::kIdSegment, false, &AFileMetaDataIndexSegments[0]),
    Key(keys::kAppTypeSegment, true, &AFileMetaDataIndexSegments[1]),
    Key(keys::kJobSegment, true, &AFileMetaDataIndexSegments[2]),
    Key(keys::kNameSegment, true, &AFileMetaDataIndexSegments[3]),
    Key(keys::kJobNameSegment, true, &AFileMetaDataIndexSegments[4]),
};
constinit ifil AFileMetaData = {
    kMetaDataName, -1,    Length<AFileMetaDataRec>(), kExtent, kMode,   5,
    kExtent,       kMode, AFileMetaDataIndex,         nullptr, nullptr, 0};

constinit isam_segdef OMLDataIndexSegments[1] = {
    Segment(keys::kOMLNameOffset, keys::kOMLNameSegment),
};
constinit isam_keydef OMLDataIndex[1] = {
    Key(keys::kOMLNameSegment, false, &OMLDataIndexSegments[0]),
};
constinit ifil OMLData = {kOMLDataName, -1,    Length<OMLDataRec>(), kExtent, kMode,   1,
                          kExtent,      kMode, OMLDataIndex,         nullptr, nullptr, 0};
