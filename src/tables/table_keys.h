// The keys of the catalogue's four tables: their numbers, where their
// segments lie in the records, and the lengths of their values.  The
// definitions (table_definitions.cc) are built from these constants and
// every read of a table takes its key numbers and lengths from here.
//
// clang-format off
//   table       key  segment over                              bytes  dups  value length
//   chunk map   1    afileId, chunkGroupId, chunkId, chunkSeq  16     no    16
//   chunk map   2    afileId                                   4      yes   8
//   chunk info  1    chunkGroupId, chunkId, afileId, chunkSeq  16     no    16
//   metadata    1    afileId                                   4      no    4
//   metadata    2    appType                                   4      yes   8
//   metadata    3    jobIdHigh, jobIdLow                       8      yes   12
//   metadata    4    afileName                                 256    yes   260
//   metadata    5    jobIdHigh, jobIdLow, afileName            264    yes   268
//   OML data    1    omlName                                   32     no    32
// clang-format on
//
// A segment spanning several fields rests on them lying side by side in
// the record (drcatalog.h asserts the offsets; the static_asserts below
// the fields' order).  A value with duplicates is its segment followed by
// the engine's record-number suffix, which a lookup leaves zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drcatalog.h"

namespace drcatalog {

// The bytes of a key value: the segment, plus the suffix with duplicates.
constexpr size_t KeyValueLength(size_t segment, bool duplicates) {
  return segment + (duplicates ? ISAM_DUPLICATE_SUFFIX : 0);
}

// ---- Chunk map ----
inline constexpr int kChunkMapIdKey = 1;  // afileId, chunkGroupId, chunkId, chunkSeq; unique
inline constexpr size_t kChunkMapIdOffset = offsetof(AFileChunkMapRec, afileId);
inline constexpr size_t kChunkMapIdSegment = 16;
inline constexpr size_t kChunkMapIdKeyLength = KeyValueLength(kChunkMapIdSegment, false);

inline constexpr int kChunkMapAFileKey = 2;  // afileId; duplicates
inline constexpr size_t kChunkMapAFileOffset = offsetof(AFileChunkMapRec, afileId);
inline constexpr size_t kChunkMapAFileSegment = sizeof(uint32_t);
inline constexpr size_t kChunkMapAFileKeyLength = KeyValueLength(kChunkMapAFileSegment, true);

// ---- Chunk info ----
inline constexpr int kChunkInfoKey = 1;  // chunkGroupId, chunkId, afileId, chunkSeq; unique
inline constexpr size_t kChunkInfoOffset = offsetof(ChunkInfoRec, chunkGroupId);
inline constexpr size_t kChunkInfoSegment = 16;
inline constexpr size_t kChunkInfoKeyLength = KeyValueLength(kChunkInfoSegment, false);
// Where each field stands in the key value.
inline constexpr size_t kChunkInfoGroupAt = 0;
inline constexpr size_t kChunkInfoChunkAt = 4;
inline constexpr size_t kChunkInfoAFileAt = 8;
inline constexpr size_t kChunkInfoSeqAt = 12;
// The leading bytes (group, chunk, afile) that name one owner's records,
// every chunkSeq of them.
inline constexpr int kChunkInfoOwnerPrefix = 12;

// ---- Metadata ----
inline constexpr size_t kNameLength = sizeof(AFileMetaDataRec::afileName);
inline constexpr size_t kJobIdLength = 8;

inline constexpr int kIdKey = 1;  // afileId; unique
inline constexpr size_t kIdOffset = offsetof(AFileMetaDataRec, afileId);
inline constexpr size_t kIdSegment = sizeof(uint32_t);
inline constexpr size_t kIdKeyLength = KeyValueLength(kIdSegment, false);

inline constexpr int kAppTypeKey = 2;  // appType; duplicates
inline constexpr size_t kAppTypeOffset = offsetof(AFileMetaDataRec, appType);
inline constexpr size_t kAppTypeSegment = sizeof(uint32_t);
inline constexpr size_t kAppTypeKeyLength = KeyValueLength(kAppTypeSegment, true);

inline constexpr int kJobKey = 3;  // jobIdHigh, jobIdLow; duplicates
inline constexpr size_t kJobOffset = offsetof(AFileMetaDataRec, jobIdHigh);
inline constexpr size_t kJobSegment = kJobIdLength;
inline constexpr size_t kJobKeyLength = KeyValueLength(kJobSegment, true);

inline constexpr int kNameKey = 4;  // afileName; duplicates
inline constexpr size_t kNameOffset = offsetof(AFileMetaDataRec, afileName);
inline constexpr size_t kNameSegment = kNameLength;
inline constexpr size_t kNameKeyLength = KeyValueLength(kNameSegment, true);

inline constexpr int kJobNameKey = 5;  // job id then afileName; duplicates
inline constexpr size_t kJobNameOffset = offsetof(AFileMetaDataRec, jobIdHigh);
inline constexpr size_t kJobNameSegment = kJobIdLength + kNameLength;
inline constexpr size_t kJobNameKeyLength = KeyValueLength(kJobNameSegment, true);

// ---- OML data ----
inline constexpr int kOMLNameKey = 1;  // omlName, all 32 bytes; unique
inline constexpr size_t kOMLNameOffset = offsetof(OMLDataRec, omlName);
inline constexpr size_t kOMLNameSegment = sizeof(OMLDataRec::omlName);
inline constexpr size_t kOMLNameKeyLength = KeyValueLength(kOMLNameSegment, false);

// Every table's walks follow key 1, unique in each.
inline constexpr int kWalkKey = 1;

// The segments over several fields.
static_assert(offsetof(AFileChunkMapRec, chunkSeq) + 4 == kChunkMapIdOffset + kChunkMapIdSegment);
static_assert(offsetof(ChunkInfoRec, chunkSeq) + 4 == kChunkInfoOffset + kChunkInfoSegment);
static_assert(offsetof(ChunkInfoRec, chunkId) == kChunkInfoOffset + kChunkInfoChunkAt);
static_assert(offsetof(ChunkInfoRec, afileId) == kChunkInfoOffset + kChunkInfoAFileAt);
static_assert(offsetof(ChunkInfoRec, chunkSeq) == kChunkInfoOffset + kChunkInfoSeqAt);
static_assert(offsetof(AFileMetaDataRec, jobIdLow) == kJobOffset + 4);
static_assert(offsetof(AFileMetaDataRec, afileName) == kJobOffset + kJobIdLength);

inline uint64_t JobIdOf(const AFileMetaDataRec& record) {
  return (uint64_t{record.jobIdHigh} << 32) | record.jobIdLow;
}

}  // namespace drcatalog
