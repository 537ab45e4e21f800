// Encoding and checking of header copies and slots (layout in
// data_format.h).
#include "data/data_format.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {

// Turns header copies and slots into their file bytes and back, and refuses bytes that do not
// check out. In a header the version decides where the schema length goes, and the schema and
// checksum follow it, so encoder and decoder both start from SchemaLengthOffset. A slot's checksum
// also covers the pairing id, which ties the slot to its file; both slot writers and CheckSlot
// must feed the same bytes in the same order. Nothing here does file I/O or keeps state between
// calls: callers own the buffers and must size them.
void StampGroup(const GroupStamp& stamp, DataHeader* h) {
  h->boot_id = stamp.boot_id;
  std::memcpy(h->group_id, stamp.group_id, kGroupIdLength);
  h->group_sequence = stamp.group_sequence;
  h->members = stamp.members;
}

GroupView ViewGroup(const DataHeader& h, const BootId& boot_id) {
  GroupView v;
  std::memcpy(v.group_id, h.group_id, kGroupIdLength);
  std::memcpy(v.prev_group_id, h.prev_group_id, kGroupIdLength);
  v.group_sequence = h.group_sequence;
  v.prev_cut = h.prev_group_sequence;
  // An empty boot id means unknown, so it never counts as the same boot, even when the header's id
  // is empty too.
  v.same_boot = !boot_id.empty() && h.boot_id == boot_id;
  // With group_sequence 40 and a previous cut of 55 the bound is 55. ReadPastView stops there when
  // the tail is left over from another boot.
  v.own_bound = std::max(h.group_sequence, h.prev_group_sequence);
  return v;
}

bool EncodedSchemaFits(const TableSchema& schema) {
  // The last 4 bytes are for the checksum behind the schema. In the current layout this is the
  // same limit that DecodeHeader puts on the stored length.
  return schema.Encode().size() <= kHeaderLength - kHeaderFixedLength - 4;
}

namespace {

using namespace data_header;  // the header's field table

uint8_t* At(uint8_t* buf, const FormatField& f) { return buf + f.offset; }
const uint8_t* At(const uint8_t* buf, const FormatField& f) { return buf + f.offset; }

}  // namespace

void EncodeHeader(const DataHeader& h, uint8_t* buf) {
  // Later steps rely on this: a boot id shorter than its field stays zero padded, and the bytes
  // after the checksum are zero.
  std::memset(buf, 0, kHeaderLength);
  std::memcpy(At(buf, kMagic), kDataMagic, sizeof kDataMagic);
  PutU32(At(buf, kVersion), h.version);
  PutU32(At(buf, kHeaderLengthField), kHeaderLength);
  PutU32(At(buf, kRecordLength), h.record_length);
  PutU32(At(buf, kSlotLength), h.slot_length);
  std::memcpy(At(buf, kPairingId), h.pairing_id, kPairingIdLength);
  PutU64(At(buf, kGeneration), h.generation);
  PutU64(At(buf, kDurableSlots), h.durable_slots);
  PutU64(At(buf, kDurableSequence), h.durable_sequence);
  // kNoMoreIds wraps to 0
  PutU32(At(buf, kNextRecordId), static_cast<uint32_t>(h.next_record_id));
  *At(buf, kClean) = h.clean ? 1 : 0;
  // Version 1 has its schema length at offset 72, where the boot id starts in later versions, so
  // these fields must stay out of such a copy.
  if (kBootId.in(h.version)) {
    std::memcpy(At(buf, kBootId), h.boot_id.bytes, h.boot_id.size);
    std::memcpy(At(buf, kGroupId), h.group_id, kGroupIdLength);
    PutU64(At(buf, kGroupSequence), h.group_sequence);
    PutU32(At(buf, kMembers), h.members);
    std::memcpy(At(buf, kPrevGroupId), h.prev_group_id, kGroupIdLength);
    PutU64(At(buf, kPrevGroupCut), h.prev_group_sequence);
  }
  if (kTombstones.in(h.version)) PutU64(At(buf, kTombstones), h.durable_tombstones);
  // For version 3 this is 172: a 100-byte schema then fills [176, 276) and the checksum, taken
  // over [0, 276), goes to 276.
  const uint32_t at = SchemaLengthOffset(h.version);
  const size_t schema_length = h.schema.EncodedLength();
  PutU32(buf + at, static_cast<uint32_t>(schema_length));
  h.schema.EncodeTo(buf + at + 4);
  const size_t end = at + 4 + schema_length;
  PutU32(buf + end, crc32c::Mask(crc32c::Value(buf, end)));
}

// Fields are collected in a local header and moved to *h only after the last check, so a failed
// decode leaves *h as it was.
Status DecodeHeader(const uint8_t* buf, size_t n, DataHeader* h) {
  auto bad = [](const char* why) { return Status::Corrupt(why); };
  if (n < kHeaderLength) return bad("header copy cut short");
  if (std::memcmp(At(buf, kMagic), kDataMagic, sizeof kDataMagic) != 0)
    return bad("header magic wrong");
  // Magic and version come before the checksum: a later format may place
  // or compute its checksum otherwise, and must be told apart from damage.
  // (A damaged version field reads as a later format only when it grew.)
  const uint32_t version = GetU32(At(buf, kVersion));
  if (version > kDataFormatVersion) return Status::Error(ISAM_BAD_VERSION, "data file header");
  // The version decides where the schema, and so the checksum, is.
  const uint32_t at = SchemaLengthOffset(version);
  const uint32_t schema_len = GetU32(buf + at);
  // The 8 bytes are the length field and the checksum. This bound must come before the checksum
  // read, since a damaged length could otherwise point past the copy.
  if (schema_len > kHeaderLength - at - 8) return bad("header schema length absurd");
  const size_t end = at + 4 + schema_len;
  if (GetU32(buf + end) != crc32c::Mask(crc32c::Value(buf, end)))
    return bad("header checksum mismatch");
  DataHeader d;
  d.version = version;
  // Version 0 was read in the current layout above, so it gets here only if its checksum matched
  // there.
  if (d.version < kDataVersionFirst) return bad("header format version 0");
  if (GetU32(At(buf, kHeaderLengthField)) != kHeaderLength) return bad("header length wrong");
  d.record_length = GetU32(At(buf, kRecordLength));
  d.slot_length = GetU32(At(buf, kSlotLength));
  std::memcpy(d.pairing_id, At(buf, kPairingId), kPairingIdLength);
  d.generation = GetU64(At(buf, kGeneration));
  d.durable_slots = GetU64(At(buf, kDurableSlots));
  d.durable_sequence = GetU64(At(buf, kDurableSequence));
  const uint32_t next = GetU32(At(buf, kNextRecordId));
  d.next_record_id = next == 0 ? kNoMoreIds : next;
  const uint8_t clean = *At(buf, kClean);
  if (clean > 1) return bad("header clean flag neither 0 nor 1");
  d.clean = clean == 1;
  if (kBootId.in(d.version)) {
    const char* boot = reinterpret_cast<const char*>(At(buf, kBootId));
    // An id that fills all 40 bytes has no terminating zero, hence the bounded length.
    d.boot_id = BootId::From(boot, strnlen(boot, kBootIdLength));
    std::memcpy(d.group_id, At(buf, kGroupId), kGroupIdLength);
    d.group_sequence = GetU64(At(buf, kGroupSequence));
    d.members = GetU32(At(buf, kMembers));
    std::memcpy(d.prev_group_id, At(buf, kPrevGroupId), kGroupIdLength);
    d.prev_group_sequence = GetU64(At(buf, kPrevGroupCut));
  }
  if (kTombstones.in(d.version)) {
    d.durable_tombstones = GetU64(At(buf, kTombstones));
    // Lets callers tell a real count of 0 from an older copy that has no count.
    d.tombstones_known = true;
    if (d.durable_tombstones > d.durable_slots) return bad("header tombstone count absurd");
  }
  Status st = TableSchema::Decode(buf + at + 4, schema_len, &d.schema);
  if (!st.ok()) return bad("header schema does not decode");
  if (d.schema.record_length != d.record_length) return bad("header record length disagrees");
  // Slots are found by multiplying with this length, so a wrong one would misplace all but the
  // first. A record length of 100 must give (24 + 100 + 7) & ~7 = 128.
  if (d.slot_length != SlotLengthFor(d.record_length)) return bad("header slot length wrong");
  if (d.generation == 0) return bad("header generation 0");
  *h = std::move(d);
  return Status::OK();
}

namespace {

// Covers the pairing id, then the slot without its checksum field, so the value can be computed
// before or after that field is filled.
uint32_t SlotCrc(const uint8_t* pairing_id, uint32_t slot_length, const uint8_t* p) {
  uint32_t crc = crc32c::Extend(0, pairing_id, kPairingIdLength);
  crc = crc32c::Extend(crc, p, data_slot::kChecksum.offset);
  crc =
      crc32c::Extend(crc, p + data_slot::kChecksum.end(), slot_length - data_slot::kChecksum.end());
  return crc32c::Mask(crc);
}

}  // namespace

void EncodeSlot(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* p,
                uint32_t back) {
  PutU32(p + data_slot::kState.offset, image != nullptr ? kSlotImage : kSlotTombstone);
  PutU32(p + data_slot::kRecordId.offset, record_id);
  PutU32(p + data_slot::kBack.offset, back);
  PutU64(p + data_slot::kSequence.offset, sequence);
  // With slot length 128 and record length 100, an image uses 124 bytes and leaves 4 to zero; a
  // tombstone uses 24 and leaves 104.
  const uint32_t used = image != nullptr ? kSlotHeaderLength + record_length : kSlotHeaderLength;
  if (image != nullptr) std::memcpy(p + kSlotHeaderLength, image, record_length);
  std::memset(p + used, 0, slot_length - used);
  // Has to come last, because the checksum covers the fields, the image and the padding.
  PutU32(p + data_slot::kChecksum.offset, SlotCrc(pairing_id, slot_length, p));
}

// The old checksum is not looked at, so a damaged slot would come out with a matching one. Check
// the slot against its former pairing id first.
void ResaltSlot(const uint8_t* pairing_id, uint32_t slot_length, uint8_t* p) {
  PutU32(p + data_slot::kChecksum.offset, SlotCrc(pairing_id, slot_length, p));
}

void EncodeSlotHeader(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                      uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* header,
                      uint32_t back) {
  PutU32(header + data_slot::kState.offset, kSlotImage);
  PutU32(header + data_slot::kRecordId.offset, record_id);
  PutU32(header + data_slot::kBack.offset, back);
  PutU64(header + data_slot::kSequence.offset, sequence);
  // SlotCrc over the pieces: the checksum field itself is left out, the
  // padding is zero.
  static constexpr uint8_t kZeros[8] = {};
  // At most 7 when slot_length comes from SlotLengthFor. A slot_length too short for the record
  // would wrap to a huge count.
  const uint32_t pad = SlotPadding(slot_length, record_length);
  uint32_t crc = crc32c::Extend(0, pairing_id, kPairingIdLength);
  crc = crc32c::Extend(crc, header, data_slot::kChecksum.offset);
  crc = crc32c::Extend(crc, header + data_slot::kChecksum.end(),
                       kSlotHeaderLength - data_slot::kChecksum.end());
  // The image is read here but not kept, so it must reach the file unchanged or the slot will fail
  // CheckSlot.
  crc = crc32c::Extend(crc, image, record_length);
  for (uint32_t done = 0; done < pad;) {
    const uint32_t n = std::min<uint32_t>(pad - done, sizeof kZeros);
    crc = crc32c::Extend(crc, kZeros, n);
    done += n;
  }
  PutU32(header + data_slot::kChecksum.offset, crc32c::Mask(crc));
}

// The result is a string literal, so the caller has nothing to free. Space that is still zero
// already fails at the state, without a checksum pass.
const char* CheckSlot(const uint8_t* pairing_id, uint32_t slot_length, const uint8_t* p) {
  const uint32_t state = GetU32(p + data_slot::kState.offset);
  if (state != kSlotImage && state != kSlotTombstone)
    return "slot state is neither a record image nor a tombstone";
  if (SlotRecordId(p) == 0) return "slot record id 0";
  if (state == kSlotTombstone) {
    // A tombstone carries no image: every byte after its header is zero.
    for (uint32_t i = kSlotHeaderLength; i < slot_length; ++i) {
      if (p[i] != 0) return "tombstone bytes not zero";
    }
  }
  // A slot that is intact but belongs to a file with another pairing id fails here as well.
  if (GetU32(p + data_slot::kChecksum.offset) != SlotCrc(pairing_id, slot_length, p))
    return "slot checksum mismatch";
  return nullptr;
}

}  // namespace isam
