// The bytes of a data file: header copies and slots.  Every multi-byte
// field is little-endian (util/coding.h).
//
// Header copy, format version 2 (at 0 for copy A, 4096 for copy B;
// kHeaderLength bytes):
//   [0, 8)      magic "ISAMDAT\0"
//   [8, 12)     u32 format version (kDataFormatVersion)
//   [12, 16)    u32 header length (4096)
//   [16, 20)    u32 record length
//   [20, 24)    u32 slot length = round_up(24 + record length, 8)
//   [24, 40)    pairing id (16 bytes, shared with the index file)
//   [40, 48)    u64 generation (+1 per header write; the valid copy with
//               the higher generation wins; writes alternate between copies)
//   [48, 56)    u64 durable slot count
//   [56, 64)    u64 sequence number of the last durable slot (0: none)
//   [64, 68)    u32 next record id (0: every id has been used)
//   [68]        u8 clean flag (1: closed cleanly)
//   [69, 72)    zero
//   [72, 112)   boot id of the boot in which the tail was written (zero
//               padded; all zero: unknown)
//   [112, 128)  group id: the sync group the file was last written in
//   [128, 136)  u64 group durable sequence G: every slot of every file of
//               the group with a sequence number <= G was durable when
//               this copy was written
//   [136, 140)  u32 member count: files open for writing in the group then
//   [140, 156)  previous group id (all zero: none), set by a completed
//               recovery of that group
//   [156, 164)  u64 the sequence number that recovery cut the group at
//   [164, 168)  u32 schema length n (at most kHeaderLength - 172)
//   [168, 168+n) the schema, TableSchema::Encode
//   [168+n, +4) u32 masked CRC32C of bytes [0, 168+n)
//   rest        zero
// Version 1 has no group fields: the schema length is at 72 and the schema
// at 76.  Version 1 copies still decode (their group fields zero); every
// header write writes version 2.
//
// Slot (slot i at kSlotsOffset + i * slot length):
//   [0, 4)      u32 state: kSlotImage (a record image) or kSlotTombstone
//               (the record was deleted: no image follows, the record
//               bytes are all zero)
//   [4, 8)      u32 masked CRC32C of the pairing id, bytes [0, 4) and bytes
//               [8, slot length)
//   [8, 12)     u32 record id (1 .. 4294967295)
//   [12, 16)    u32 back distance to the record's previous image (SlotBack)
//   [16, 24)    u64 sequence number, strictly increasing along the log
//   [24, ...)   record image, then zero padding to the slot length
//
// Terms (group, G, cut, tail, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_file.h"
#include "util/coding.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

inline constexpr char kDataMagic[8] = {'I', 'S', 'A', 'M', 'D', 'A', 'T', '\0'};
inline constexpr uint32_t kDataFormatVersion = 3;
inline constexpr uint32_t kHeaderLength = 4096;
inline constexpr uint64_t kSlotsOffset = uint64_t{2} * kHeaderLength;
inline constexpr uint32_t kHeaderFixedLength = 176;    // bytes before the schema
inline constexpr uint32_t kHeaderFixedLengthV2 = 168;  // the same in version 2
inline constexpr uint32_t kHeaderFixedLengthV1 = 76;   // the same in version 1
inline constexpr uint32_t kBootIdLength = 40;
static_assert(kBootIdLength == kBootIdBytes, "a BootId holds the header's field");
inline constexpr uint32_t kSlotHeaderLength = 24;
inline constexpr uint32_t kSlotImage = 0x31544c53;      // "SLT1"
inline constexpr uint32_t kSlotTombstone = 0x44544c53;  // "SLTD"
// Record ids run to 2^32 - 1; kNoMoreIds as the next id means exhausted.
inline constexpr uint64_t kNoMoreIds = uint64_t{1} << 32;

inline uint32_t SlotLengthFor(uint32_t record_length) {
  return (kSlotHeaderLength + record_length + 7) & ~uint32_t{7};
}

struct DataHeader {
  uint32_t version = kDataFormatVersion;
  uint32_t record_length = 0;
  uint32_t slot_length = 0;
  uint8_t pairing_id[kPairingIdLength] = {};
  uint64_t generation = 0;
  uint64_t durable_slots = 0;
  uint64_t durable_sequence = 0;
  uint64_t next_record_id = 1;  // 1 .. kNoMoreIds
  bool clean = false;
  // Version 2: the sync group the file was last written in, and the one
  // whose recovery it last took part in (docs/durability.md).
  BootId boot_id;
  uint8_t group_id[kGroupIdLength] = {};
  uint64_t group_sequence = 0;
  uint32_t members = 0;
  uint8_t prev_group_id[kGroupIdLength] = {};
  uint64_t prev_group_sequence = 0;
  // Version 3: the tombstones among the durable slots, so that an open
  // knows the count without reading every slot.  Not known before.
  uint64_t durable_tombstones = 0;
  bool tombstones_known = false;
  TableSchema schema;
};

// The schema length's offset in a copy of `version`.
inline uint32_t SchemaLengthOffset(uint32_t version) {
  if (version == 1) return kHeaderFixedLengthV1 - 4;
  if (version == 2) return kHeaderFixedLengthV2 - 4;
  return kHeaderFixedLength - 4;
}

// Fills buf (kHeaderLength bytes) with the header copy in h.version's
// layout (1 only for tests of old files).  The schema must fit
// (EncodedSchemaFits).
void EncodeHeader(const DataHeader& h, uint8_t* buf);
bool EncodedSchemaFits(const TableSchema& schema);

// Decodes a header copy of n bytes.  ISAM_CORRUPT (with the reason) when it
// does not check out, ISAM_BAD_VERSION for a copy with the magic and a newer
// format version, judged before the checksum (which a later format may lay
// out otherwise).
Status DecodeHeader(const uint8_t* buf, size_t n, DataHeader* h);

// Writes a whole slot at p: fields, image, zero padding, checksum.  A null
// image writes the tombstone of record_id instead: state kSlotTombstone and
// record_length zero bytes where an image would be.  `back` is the distance
// in slots back to the record's previous image (SlotBack).
void EncodeSlot(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* p,
                uint32_t back = 0);

// Rewrites the checksum of the slot at p for another pairing id, leaving
// every other byte as it is (a slot copied into another table's file).
void ResaltSlot(const uint8_t* pairing_id, uint32_t slot_length, uint8_t* p);

// The back distance of a slot (offset 12): 0 when the slot holds the first
// image of its record in this log, kBackTooFar when the previous image lies
// further back than a u32 counts, otherwise slot - back is the slot of the
// record's previous image (for a tombstone: its last image).  Replaying the
// log after an index checkpoint reads it to find the key values a rewrite
// or delete replaced.
inline constexpr uint32_t kBackTooFar = 0xffffffff;
inline uint32_t SlotBack(const uint8_t* p) { return GetU32(p + 12); }
// The back distance from `slot` to `previous` (kNoPreviousSlot: none).
inline constexpr uint64_t kNoPreviousSlot = ~uint64_t{0};
inline uint32_t BackDistance(uint64_t slot, uint64_t previous) {
  if (previous == kNoPreviousSlot) return 0;
  const uint64_t d = slot - previous;
  return d >= kBackTooFar ? kBackTooFar : static_cast<uint32_t>(d);
}

// The first kSlotHeaderLength bytes of the slot EncodeSlot would write for
// `image` (never null), checksum included, into `header`; the slot is
// those bytes, the image, then SlotPadding zero bytes.  For a writer that
// hands the image to the file as it is instead of copying it into a slot.
void EncodeSlotHeader(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                      uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* header,
                      uint32_t back = 0);
inline uint32_t SlotPadding(uint32_t slot_length, uint32_t record_length) {
  return slot_length - kSlotHeaderLength - record_length;
}

// Why the slot at p does not check out (state, record id 0,
// a tombstone's bytes not zero, or checksum), or nullptr if it does.  A
// tombstone that checks out is a valid slot.  The sequence is the caller's
// to judge.
const char* CheckSlot(const uint8_t* pairing_id, uint32_t slot_length, const uint8_t* p);

inline uint32_t SlotRecordId(const uint8_t* p) { return GetU32(p + 8); }
inline uint64_t SlotSequence(const uint8_t* p) { return GetU64(p + 16); }
inline bool SlotIsTombstone(const uint8_t* p) { return GetU32(p) == kSlotTombstone; }

}  // namespace isam
