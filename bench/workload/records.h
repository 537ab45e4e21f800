// Byte layouts of the catalogue's four record types and of their keys, as
// the catalogue library stores them.  Every backend of the benchmark stores
// these exact byte images and builds its keys from these exact byte ranges,
// so all of them do the same work on the same bytes.
//
// Integers are unsigned 32-bit in the host's byte order.  The job id sits at
// bytes 60-67 (high half first) and the afile name at 68-323 of a metadata
// record, the placement the metadata keys are defined over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drbench {

// One key: `length` bytes of the record starting at `offset`; a key with
// duplicates is kept apart by each engine in its own way.
struct KeyRange {
  uint16_t offset;
  uint16_t length;
  bool duplicates;
};

namespace chunkmap {
inline constexpr size_t kLength = 56;
inline constexpr size_t kAfileId = 4;
inline constexpr size_t kChunkGroupId = 8;
inline constexpr size_t kChunkId = 12;
inline constexpr size_t kChunkSeq = 16;
// Key 1: afileId, chunkGroupId, chunkId, chunkSeq (unique); key 2: afileId.
inline constexpr KeyRange kKeys[] = {{4, 16, false}, {4, 4, true}};
}  // namespace chunkmap

namespace chunkinfo {
inline constexpr size_t kLength = 1380;
inline constexpr size_t kNameText = 0;
inline constexpr size_t kChunkGroupId = 128;
inline constexpr size_t kChunkId = 132;
inline constexpr size_t kAfileId = 136;
inline constexpr size_t kChunkSeq = 140;
inline constexpr size_t kDetailValue = 168;
inline constexpr size_t kDetailText = 196;
// Key 1: chunkGroupId, chunkId, afileId, chunkSeq (unique).
inline constexpr KeyRange kKeys[] = {{128, 16, false}};
}  // namespace chunkinfo

namespace metadata {
inline constexpr size_t kLength = 19280;
inline constexpr size_t kAfileId = 4;
inline constexpr size_t kAppType = 8;
inline constexpr size_t kCatalogFlag = 48;
inline constexpr size_t kJobIdHigh = 60;
inline constexpr size_t kJobIdLow = 64;
inline constexpr size_t kName = 68;
inline constexpr size_t kNameLength = 256;
// Key 1: afileId (unique); 2: appType; 3: job id; 4: name; 5: job id, name.
inline constexpr KeyRange kKeys[] = {
    {4, 4, false}, {8, 4, true}, {60, 8, true}, {68, 256, true}, {60, 264, true}};
}  // namespace metadata

namespace oml {
inline constexpr size_t kLength = 312;
inline constexpr size_t kName = 0;
inline constexpr size_t kNameLength = 32;
// Key 1: omlName (unique).
inline constexpr KeyRange kKeys[] = {{0, 32, false}};
}  // namespace oml

inline uint32_t GetU32(const uint8_t* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
inline void PutU32(uint8_t* record, size_t offset, uint32_t v) {
  std::memcpy(record + offset, &v, 4);
}
inline uint64_t JobIdOf(const uint8_t* metadata_record) {
  return (uint64_t{GetU32(metadata_record, metadata::kJobIdHigh)} << 32) |
         GetU32(metadata_record, metadata::kJobIdLow);
}

}  // namespace drbench
