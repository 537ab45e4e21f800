// The index file's header, page 0, and its encoding.  index_header::kFields
// below is the layout (docs/file-format.md repeats it; a test compares the
// two): the fixed fields, then the schema (S bytes, TableSchema::Encode)
// right after the last fixed field of the header's version, then zero up
// to the CRC32C, masked, of bytes [0, 4092) at kCrc.  Every field is
// little-endian; bytes not named are zero.  Version 1 had no checkpoint
// fields and the schema at 840; it decodes (version 1, no checkpoint) so
// that an open can tell it apart and rebuild it.
//
// Terms (checkpoint, mark, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "util/format_field.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

// The versions of the index file, each named by what it added.
inline constexpr uint32_t kIndexVersionFirst = 1;
inline constexpr uint32_t kIndexVersionCheckpoint = 2;  // checkpoint number and free list
inline constexpr uint32_t kIndexFormatVersion = kIndexVersionCheckpoint;  // what a write writes

namespace index_header {
inline constexpr uint32_t kV1 = kIndexVersionFirst;
inline constexpr uint32_t kV2 = kIndexVersionCheckpoint;
inline constexpr uint32_t kTreeEntrySize = 24;
inline constexpr FormatField kMagic{0, 8, "magic", kV1};  // "DRCIDX01"
inline constexpr FormatField kVersion{8, 4, "format version", kV1};
inline constexpr FormatField kPageSize{12, 4, "page size", kV1};  // 4096
inline constexpr FormatField kPairingId{16, kIndexPairingIdLength, "pairing id", kV1};
// 1 when the pages match this header and the mark
inline constexpr FormatField kClean{32, 1, "clean flag", kV1};
inline constexpr FormatField kZero{33, 3, "zero", kV1};
inline constexpr FormatField kSchemaLength{36, 4, "schema length S", kV1};
inline constexpr FormatField kMarkSlots{40, 8, "data mark: the data file's slot count", kV1};
inline constexpr FormatField kMarkSequence{48, 8, "data mark: the data file's last sequence number",
                                           kV1};
// the header included
inline constexpr FormatField kPageCount{56, 8, "pages allocated", kV1};
// equals the schema's
inline constexpr FormatField kKeyCount{64, 2, "key count K", kV1};
inline constexpr FormatField kZero2{66, 6, "zero", kV1};
// per key k < K, kTreeEntrySize bytes at 72 + 24 * k: u64 root page (0:
// empty tree), u64 entry count, u16 height (0: empty, 1: the root is a
// leaf), 6 zero bytes; room for ISAM_MAX_KEYS keys
inline constexpr FormatField kTrees{72, kTreeEntrySize* ISAM_MAX_KEYS, "per key", kV1};
// 0: none; the roots, counts and mark are then not to be trusted
inline constexpr FormatField kCheckpoint{840, 8, "checkpoint number", kV2};
inline constexpr FormatField kFreeHead{848, 8, "first free-list page", kV2};  // 0: none
inline constexpr FormatField kFreeCount{856, 8, "free pages listed", kV2};
inline constexpr FormatField kFreePages{864, 8, "free-list pages", kV2};
// The fixed fields in offset order; the schema follows the last one a
// version has.
inline constexpr FormatField kFields[] = {
    kMagic,        kVersion,    kPageSize,     kPairingId, kClean,    kZero,
    kSchemaLength, kMarkSlots,  kMarkSequence, kPageCount, kKeyCount, kZero2,
    kTrees,        kCheckpoint, kFreeHead,     kFreeCount, kFreePages};
inline constexpr FormatField kCrc{kIndexPageSize - 4, 4, "CRC32C", kV1};

// The schema's offset in a header of `version`: right after the last
// fixed field of that version.
inline constexpr uint32_t SchemaOffset(uint32_t version) {
  uint32_t at = 0;
  for (const FormatField& f : kFields) {
    if (f.in(version) && f.end() > at) at = f.end();
  }
  return at;
}
}  // namespace index_header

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
