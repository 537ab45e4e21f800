// The index file's header, page 0, and its encoding.
//
//   offset size  field
//   0      8     magic "DRCIDX01"
//   8      4     format version (kIndexFormatVersion)
//   12     4     page size (4096)
//   16     16    pairing id
//   32     1     clean flag: 1 when the pages match this header and the mark
//   33     3     reserved, zero
//   36     4     schema length S in bytes
//   40     8     data mark: slot count
//   48     8     data mark: last sequence number
//   56     8     pages allocated, the header included
//   64     2     key count K (equals the schema's)
//   66     6     reserved, zero
//   72     24*K  per key: u64 root page (0: empty tree), u64 entry count,
//                u16 height (0: empty, 1: the root is a leaf), 6 reserved
//   840    S     the schema (TableSchema::Encode)
//   4092   4     CRC32C, masked, of bytes [0, 4092)
// Every field is little-endian; bytes not named are zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

inline constexpr uint32_t kIndexFormatVersion = 1;
inline constexpr uint32_t kMaxTreeHeight = 64;

struct TreeMeta {
  uint64_t root = 0;
  uint64_t entries = 0;
  uint32_t height = 0;
};

struct IndexHeader {
  uint8_t pairing_id[kIndexPairingIdLength] = {};
  bool clean = false;
  DataMark mark;
  uint64_t page_count = 1;
  TableSchema schema;
  std::vector<TreeMeta> trees;  // one per schema key

  // Writes the header into a kIndexPageSize buffer.
  void Encode(uint8_t* page) const;
  // Reads a header; ISAM_CORRUPT (context names `path`) for a bad magic,
  // checksum or field, ISAM_BAD_VERSION for a newer format.
  static Status Decode(const uint8_t* page, const std::string& path, IndexHeader* out);
};

}  // namespace isam
