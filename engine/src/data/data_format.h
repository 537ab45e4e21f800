// The bytes of a data file: header copies and slots.  Every multi-byte
// field is little-endian (util/coding.h).  The field tables below
// (data_header::kFields, data_slot::kFields) are the layout; the encoder,
// the decoder and every version test read them, and docs/file-format.md
// repeats them (a test compares the two).
//
// Header copy, format version kDataFormatVersion (3), at 0 for copy A and
// 4096 for copy B, kHeaderLength bytes:
//   [0, 172)     the fixed fields of data_header::kFields
//   [172, 176)   u32 schema length n (at most kHeaderLength - 180)
//   [176, 176+n) the schema, TableSchema::Encode
//   [176+n, +4)  u32 masked CRC32C of bytes [0, 176+n)
//   rest         zero
// A copy of an earlier version has only the fields up to that version
// (FormatField::since); its schema length follows the last of them
// (SchemaLengthOffset: 72 in version 1, 164 in version 2).  Such copies
// still decode (the missing fields zero, the tombstone count not known);
// every header write writes kDataFormatVersion.
//
// Slot (slot i at kSlotsOffset + i * slot length): the fields of
// data_slot::kFields, then the record image (all zero in a tombstone) and
// zero padding to the slot length.
//
// Terms (group, G, cut, tail, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_file.h"
#include "util/coding.h"
#include "util/format_field.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

inline constexpr char kDataMagic[8] = {'I', 'S', 'A', 'M', 'D', 'A', 'T', '\0'};
// The versions of the data file, each named by what it added.
inline constexpr uint32_t kDataVersionFirst = 1;
inline constexpr uint32_t kDataVersionGroups = 2;      // boot id and sync group fields
inline constexpr uint32_t kDataVersionTombstones = 3;  // tombstone count; slot back distance
inline constexpr uint32_t kDataFormatVersion = kDataVersionTombstones;  // what a write writes
inline constexpr uint32_t kBootIdLength = 40;
static_assert(kBootIdLength == kBootIdBytes, "a BootId holds the header's field");

namespace data_header {
inline constexpr uint32_t kV1 = kDataVersionFirst;
inline constexpr uint32_t kV2 = kDataVersionGroups;
inline constexpr uint32_t kV3 = kDataVersionTombstones;
inline constexpr FormatField kMagic{0, 8, "magic", kV1};
inline constexpr FormatField kVersion{8, 4, "format version", kV1};
inline constexpr FormatField kHeaderLengthField{12, 4, "header length", kV1};
inline constexpr FormatField kRecordLength{16, 4, "record length", kV1};
// round_up(24 + record length, 8)
inline constexpr FormatField kSlotLength{20, 4, "slot length", kV1};
// shared with the index file
inline constexpr FormatField kPairingId{24, kPairingIdLength, "pairing id", kV1};
// +1 per header write; the valid copy with the higher generation wins,
// and writes alternate between the copies
inline constexpr FormatField kGeneration{40, 8, "generation", kV1};
inline constexpr FormatField kDurableSlots{48, 8, "durable slot count", kV1};
// 0: none
inline constexpr FormatField kDurableSequence{56, 8, "sequence number of the last durable slot",
                                              kV1};
// 0: every id has been used (kNoMoreIds)
inline constexpr FormatField kNextRecordId{64, 4, "next record id", kV1};
// 1: closed cleanly
inline constexpr FormatField kClean{68, 1, "clean flag", kV1};
inline constexpr FormatField kZero{69, 3, "zero", kV1};
// of the boot in which the tail was written, zero padded; all zero: unknown
inline constexpr FormatField kBootId{72, kBootIdLength, "boot id", kV2};
// the sync group the file was last written in
inline constexpr FormatField kGroupId{112, kGroupIdLength, "group id", kV2};
// G: every slot of every file of the group with a sequence number <= G
// was durable when this copy was written
inline constexpr FormatField kGroupSequence{128, 8, "group durable sequence G", kV2};
// files open for writing in the group then
inline constexpr FormatField kMembers{136, 4, "member count", kV2};
// all zero: none; set by a completed recovery of that group
inline constexpr FormatField kPrevGroupId{140, kGroupIdLength, "previous group id", kV2};
// the sequence number that recovery cut the previous group at
inline constexpr FormatField kPrevGroupCut{156, 8, "previous group's cut", kV2};
// tombstones among the durable slots (at most the durable slot count)
inline constexpr FormatField kTombstones{164, 8, "tombstones among the durable slots", kV3};

// The fixed fields in offset order; the schema length follows the last
// one a version has.
inline constexpr FormatField kFields[] = {
    kMagic,      kVersion,      kHeaderLengthField, kRecordLength, kSlotLength,  kPairingId,
    kGeneration, kDurableSlots, kDurableSequence,   kNextRecordId, kClean,       kZero,
    kBootId,     kGroupId,      kGroupSequence,     kMembers,      kPrevGroupId, kPrevGroupCut,
    kTombstones};
}  // namespace data_header

// The schema length's offset in a copy of `version`: right after the last
// fixed field of that version.  A version below the first (0, which no
// copy validly has) is read in the current layout.
inline constexpr uint32_t SchemaLengthOffset(uint32_t version) {
  if (version < kDataVersionFirst) version = kDataFormatVersion;
  uint32_t at = 0;
  for (const FormatField& f : data_header::kFields) {
    if (f.in(version) && f.end() > at) at = f.end();
  }
  return at;
}
// Bytes before the schema in the current version.
inline constexpr uint32_t kHeaderFixedLength = SchemaLengthOffset(kDataFormatVersion) + 4;

namespace data_slot {
inline constexpr uint32_t kV1 = kDataVersionFirst;
// kSlotImage (a record image) or kSlotTombstone (the record was deleted:
// no image follows, the record bytes are all zero)
inline constexpr FormatField kState{0, 4, "state", kV1};
// masked CRC32C of the pairing id, bytes [0, 4) and bytes [8, slot length)
inline constexpr FormatField kChecksum{4, 4, "CRC32C", kV1};
// 1 .. 4294967295
inline constexpr FormatField kRecordId{8, 4, "record id", kV1};
// to the record's previous image (SlotBack); zero in slots of earlier
// versions
inline constexpr FormatField kBack{12, 4, "back distance", kDataVersionTombstones};
// strictly increasing along the log
inline constexpr FormatField kSequence{16, 8, "sequence number", kV1};
inline constexpr FormatField kFields[] = {kState, kChecksum, kRecordId, kBack, kSequence};
}  // namespace data_slot

inline constexpr uint32_t kSlotHeaderLength = data_slot::kSequence.end();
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
  // From kDataVersionGroups: the sync group the file was last written in, and the one
  // whose recovery it last took part in (docs/durability.md).
  BootId boot_id;
  uint8_t group_id[kGroupIdLength] = {};
  uint64_t group_sequence = 0;
  uint32_t members = 0;
  uint8_t prev_group_id[kGroupIdLength] = {};
  uint64_t prev_group_sequence = 0;
  // From kDataVersionTombstones: the tombstones among the durable slots, so that an open
  // knows the count without reading every slot.  Not known before.
  uint64_t durable_tombstones = 0;
  bool tombstones_known = false;
  TableSchema schema;
};

// Records `stamp` in the group fields of h (the one stamp of a header
// write, whoever asks for it).
void StampGroup(const GroupStamp& stamp, DataHeader* h);
// The group fields of h as the table layer sees them (GroupView), judged
// against `boot_id`, the current boot (Env::BootId(); empty: unknown).
GroupView ViewGroup(const DataHeader& h, const BootId& boot_id);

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

// The back distance of a slot (data_slot::kBack): 0 when the slot holds the first
// image of its record in this log, kBackTooFar when the previous image lies
// further back than a u32 counts, otherwise slot - back is the slot of the
// record's previous image (for a tombstone: its last image).  Replaying the
// log after an index checkpoint reads it to find the key values a rewrite
// or delete replaced.
inline constexpr uint32_t kBackTooFar = 0xffffffff;
inline uint32_t SlotBack(const uint8_t* p) { return GetU32(p + data_slot::kBack.offset); }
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

inline uint32_t SlotRecordId(const uint8_t* p) { return GetU32(p + data_slot::kRecordId.offset); }
inline uint64_t SlotSequence(const uint8_t* p) { return GetU64(p + data_slot::kSequence.offset); }
inline bool SlotIsTombstone(const uint8_t* p) {
  return GetU32(p + data_slot::kState.offset) == kSlotTombstone;
}

}  // namespace isam
