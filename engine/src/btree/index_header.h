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
//   840    8     checkpoint number (0: none; the roots, counts and mark are
//                then not to be trusted)
//   848    8     first page of the free list (0: none)
//   856    8     free pages listed
//   864    8     pages the free list itself takes
//   872    S     the schema (TableSchema::Encode)
//   4092   4     CRC32C, masked, of bytes [0, 4092)
// Every field is little-endian; bytes not named are zero.  Version 1 had
// no checkpoint fields and the schema at 840; it decodes (version 1, no
// checkpoint) so that an open can tell it apart and rebuild it.
//
// Terms (checkpoint, mark, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

inline constexpr uint32_t kIndexFormatVersion = 2;
inline constexpr uint32_t kMaxTreeHeight = 64;

struct TreeMeta {
  uint64_t root = 0;
  uint64_t entries = 0;
  uint32_t height = 0;
};

struct IndexHeader {
  uint32_t version = kIndexFormatVersion;  // as decoded; Encode writes the current one
  uint8_t pairing_id[kIndexPairingIdLength] = {};
  bool clean = false;
  // The checkpoint this header records (0: none).  Clean implies one.
  uint64_t checkpoint = 0;
  uint64_t free_head = 0;   // first free-list page, 0: none
  uint64_t free_count = 0;  // free pages the list holds
  uint64_t free_pages = 0;  // pages of the list itself
  DataMark mark;
  uint64_t page_count = 1;
  TableSchema schema;
  std::vector<TreeMeta> trees;  // one per schema key

  // Writes the header into a kIndexPageSize buffer.
  void Encode(uint8_t* page) const;
  // Reads a header; ISAM_CORRUPT (context names `path`) for a bad magic,
  // checksum or field, ISAM_BAD_VERSION for a newer format (judged from the
  // magic and version alone, before the checksum).
  static Status Decode(const uint8_t* page, const std::string& path, IndexHeader* out);
};

// Whether the first n bytes of a file can be the start of an index file of
// ours: they begin with the magic, or are zero (a header lost to damage),
// or (when `pairing` is not null) hold that pairing id in its field, as a
// damaged header of that table's index still does.  A file for which this
// is false is another file altogether, never one to rebuild in place of.
bool MayBeIndexHeader(const uint8_t* bytes, size_t n, const uint8_t* pairing);

}  // namespace isam
