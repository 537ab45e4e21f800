// The catalogue's four tables as the key-value peers lay them out: one
// store per table (its primary keyed by key 1) and one per further key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "workload/records.h"

namespace drbench {

struct TableSpec {
  const char* name;
  const KeyRange* keys;
  size_t key_count;
  uint32_t record_length;
};

enum TableId { kChunkMap, kChunkInfo, kMetadata, kOml, kTableCount };

inline constexpr TableSpec kTables[kTableCount] = {
    {"chunkmap", chunkmap::kKeys, 2, chunkmap::kLength},
    {"chunkinfo", chunkinfo::kKeys, 1, chunkinfo::kLength},
    {"metadata", metadata::kKeys, 5, metadata::kLength},
    {"oml", oml::kKeys, 1, oml::kLength},
};

}  // namespace drbench
