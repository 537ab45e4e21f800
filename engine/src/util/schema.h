// TableSchema: what a table definition says about the files, in the form
// the engine keeps and stores in both file headers.  Built from a caller's
// ifil (validated there), encoded into and decoded from header bytes, and
// compared at open so a definition that differs from the files is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam.h"
#include "util/status.h"

namespace isam {

struct SegmentSchema {
  uint16_t offset = 0;
  uint16_t length = 0;
  bool operator==(const SegmentSchema&) const = default;
};

struct KeySchema {
  uint16_t length = 0;      // full key length, suffix included
  bool duplicates = false;  // true: a 4-byte record-number suffix follows
  std::vector<SegmentSchema> segments;

  // Bytes taken from the record (the key length less any suffix).
  uint16_t value_length() const {
    return static_cast<uint16_t>(length - (duplicates ? ISAM_DUPLICATE_SUFFIX : 0));
  }
  bool operator==(const KeySchema&) const = default;
};

struct TableSchema {
  uint32_t record_length = 0;
  std::vector<KeySchema> keys;

  // Validates a caller's definition: record length, key count, every key's
  // type, flags, segments within the record and a key length that equals
  // the segments' total (plus 4 for duplicates).  ISAM_BAD_DEFINITION with
  // the reason otherwise.
  static Status FromDefinition(const ifil& def, TableSchema* out);

  // Serialised form, as stored in the file headers (docs/file-format.md):
  //   u32 record_length, u16 key_count, then per key
  //   u16 length, u8 duplicates, u8 segment_count, segment_count x
  //   (u16 offset, u16 length); all little-endian.
  std::string Encode() const;
  // The same bytes written to `out`, which must hold EncodedLength():
  // no allocation (a header written by the sync thread encodes its schema).
  size_t EncodedLength() const;
  void EncodeTo(uint8_t* out) const;
  static Status Decode(const uint8_t* p, size_t n, TableSchema* out);

  // Writes key k's full value for `record` into out (keys[k].length bytes):
  // the segments' bytes in order, then for a key with duplicates the record
  // number, big-endian.
  void BuildKey(size_t k, const uint8_t* record, uint32_t record_id, uint8_t* out) const;

  bool operator==(const TableSchema&) const = default;
};

}  // namespace isam
