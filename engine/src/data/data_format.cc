// Encoding and checking of header copies and slots (layout in
// data_format.h).
#include "data/data_format.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {

bool EncodedSchemaFits(const TableSchema& schema) {
  return schema.Encode().size() <= kHeaderLength - kHeaderFixedLength - 4;
}

void EncodeHeader(const DataHeader& h, uint8_t* buf) {
  std::memset(buf, 0, kHeaderLength);
  std::memcpy(buf, kDataMagic, sizeof kDataMagic);
  PutU32(buf + 8, h.version);
  PutU32(buf + 12, kHeaderLength);
  PutU32(buf + 16, h.record_length);
  PutU32(buf + 20, h.slot_length);
  std::memcpy(buf + 24, h.pairing_id, kPairingIdLength);
  PutU64(buf + 40, h.generation);
  PutU64(buf + 48, h.durable_slots);
  PutU64(buf + 56, h.durable_sequence);
  PutU32(buf + 64, static_cast<uint32_t>(h.next_record_id));  // kNoMoreIds wraps to 0
  buf[68] = h.clean ? 1 : 0;
  if (h.version != 1) {
    std::memcpy(buf + 72, h.boot_id.bytes, h.boot_id.size);
    std::memcpy(buf + 112, h.group_id, kGroupIdLength);
    PutU64(buf + 128, h.group_sequence);
    PutU32(buf + 136, h.members);
    std::memcpy(buf + 140, h.prev_group_id, kGroupIdLength);
    PutU64(buf + 156, h.prev_group_sequence);
  }
  if (h.version >= 3) PutU64(buf + 164, h.durable_tombstones);
  const uint32_t at = SchemaLengthOffset(h.version);
  const size_t schema_length = h.schema.EncodedLength();
  PutU32(buf + at, static_cast<uint32_t>(schema_length));
  h.schema.EncodeTo(buf + at + 4);
  const size_t end = at + 4 + schema_length;
  PutU32(buf + end, crc32c::Mask(crc32c::Value(buf, end)));
}

Status DecodeHeader(const uint8_t* buf, size_t n, DataHeader* h) {
  auto bad = [](const char* why) { return Status::Corrupt(why); };
  if (n < kHeaderLength) return bad("header copy cut short");
  if (std::memcmp(buf, kDataMagic, sizeof kDataMagic) != 0) return bad("header magic wrong");
  // Magic and version come before the checksum: a later format may place
  // or compute its checksum otherwise, and must be told apart from damage.
  // (A damaged version field reads as a later format only when it grew.)
  const uint32_t version = GetU32(buf + 8);
  if (version > kDataFormatVersion) return Status::Error(ISAM_BAD_VERSION, "data file header");
  // The version decides where the schema, and so the checksum, is.
  const uint32_t at = SchemaLengthOffset(version);
  const uint32_t schema_len = GetU32(buf + at);
  if (schema_len > kHeaderLength - at - 8) return bad("header schema length absurd");
  const size_t end = at + 4 + schema_len;
  if (GetU32(buf + end) != crc32c::Mask(crc32c::Value(buf, end)))
    return bad("header checksum mismatch");
  DataHeader d;
  d.version = version;
  if (d.version == 0) return bad("header format version 0");
  if (GetU32(buf + 12) != kHeaderLength) return bad("header length wrong");
  d.record_length = GetU32(buf + 16);
  d.slot_length = GetU32(buf + 20);
  std::memcpy(d.pairing_id, buf + 24, kPairingIdLength);
  d.generation = GetU64(buf + 40);
  d.durable_slots = GetU64(buf + 48);
  d.durable_sequence = GetU64(buf + 56);
  const uint32_t next = GetU32(buf + 64);
  d.next_record_id = next == 0 ? kNoMoreIds : next;
  if (buf[68] > 1) return bad("header clean flag neither 0 nor 1");
  d.clean = buf[68] == 1;
  if (d.version >= 2) {
    const char* boot = reinterpret_cast<const char*>(buf + 72);
    d.boot_id = BootId::From(boot, strnlen(boot, kBootIdLength));
    std::memcpy(d.group_id, buf + 112, kGroupIdLength);
    d.group_sequence = GetU64(buf + 128);
    d.members = GetU32(buf + 136);
    std::memcpy(d.prev_group_id, buf + 140, kGroupIdLength);
    d.prev_group_sequence = GetU64(buf + 156);
  }
  if (d.version >= 3) {
    d.durable_tombstones = GetU64(buf + 164);
    d.tombstones_known = true;
    if (d.durable_tombstones > d.durable_slots) return bad("header tombstone count absurd");
  }
  Status st = TableSchema::Decode(buf + at + 4, schema_len, &d.schema);
  if (!st.ok()) return bad("header schema does not decode");
  if (d.schema.record_length != d.record_length) return bad("header record length disagrees");
  if (d.slot_length != SlotLengthFor(d.record_length)) return bad("header slot length wrong");
  if (d.generation == 0) return bad("header generation 0");
  *h = std::move(d);
  return Status::OK();
}

namespace {

uint32_t SlotCrc(const uint8_t* pairing_id, uint32_t slot_length, const uint8_t* p) {
  uint32_t crc = crc32c::Extend(0, pairing_id, kPairingIdLength);
  crc = crc32c::Extend(crc, p, 4);
  crc = crc32c::Extend(crc, p + 8, slot_length - 8);
  return crc32c::Mask(crc);
}

}  // namespace

void EncodeSlot(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* p,
                uint32_t back) {
  PutU32(p, image != nullptr ? kSlotImage : kSlotTombstone);
  PutU32(p + 8, record_id);
  PutU32(p + 12, back);
  PutU64(p + 16, sequence);
  const uint32_t used = image != nullptr ? kSlotHeaderLength + record_length : kSlotHeaderLength;
  if (image != nullptr) std::memcpy(p + kSlotHeaderLength, image, record_length);
  std::memset(p + used, 0, slot_length - used);
  PutU32(p + 4, SlotCrc(pairing_id, slot_length, p));
}

void ResaltSlot(const uint8_t* pairing_id, uint32_t slot_length, uint8_t* p) {
  PutU32(p + 4, SlotCrc(pairing_id, slot_length, p));
}

void EncodeSlotHeader(const uint8_t* pairing_id, uint32_t slot_length, uint32_t record_length,
                      uint32_t record_id, uint64_t sequence, const uint8_t* image, uint8_t* header,
                      uint32_t back) {
  PutU32(header, kSlotImage);
  PutU32(header + 8, record_id);
  PutU32(header + 12, back);
  PutU64(header + 16, sequence);
  // SlotCrc over the pieces: the checksum field itself (bytes 4..7) is
  // left out, the padding is zero.
  static constexpr uint8_t kZeros[8] = {};
  const uint32_t pad = SlotPadding(slot_length, record_length);
  uint32_t crc = crc32c::Extend(0, pairing_id, kPairingIdLength);
  crc = crc32c::Extend(crc, header, 4);
  crc = crc32c::Extend(crc, header + 8, kSlotHeaderLength - 8);
  crc = crc32c::Extend(crc, image, record_length);
  for (uint32_t done = 0; done < pad;) {
    const uint32_t n = std::min<uint32_t>(pad - done, sizeof kZeros);
    crc = crc32c::Extend(crc, kZeros, n);
    done += n;
  }
  PutU32(header + 4, crc32c::Mask(crc));
}

const char* CheckSlot(const uint8_t* pairing_id, uint32_t slot_length, const uint8_t* p) {
  const uint32_t state = GetU32(p);
  if (state != kSlotImage && state != kSlotTombstone)
    return "slot state is neither a record image nor a tombstone";
  if (SlotRecordId(p) == 0) return "slot record id 0";
  if (state == kSlotTombstone) {
    // A tombstone carries no image: every byte after its header is zero.
    for (uint32_t i = kSlotHeaderLength; i < slot_length; ++i) {
      if (p[i] != 0) return "tombstone bytes not zero";
    }
  }
  if (GetU32(p + 4) != SlotCrc(pairing_id, slot_length, p)) return "slot checksum mismatch";
  return nullptr;
}

}  // namespace isam
