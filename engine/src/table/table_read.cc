// Table reads: keyed reads, walks and set walks over the current record.
#include <cassert>
#include <cstring>
#include <string>

#include "table/table.h"
#include "util/coding.h"

namespace isam {

namespace {

// Whether n bytes at a and b are equal, by 8, 4 and single bytes inline:
// keys are short, and a libc call for each would cost more than the compare.
inline bool BytesEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  if (i + 4 <= n) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    diff |= x ^ y;
    i += 4;
  }
  for (; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

bool Table::EntryMatches(size_t k, const uint8_t* image, uint32_t id, const uint8_t* entry) const {
  size_t at = 0;
  for (const SegmentSchema& r : keys_[k].runs) {
    if (!BytesEqual(entry + at, image + r.offset, r.length)) return false;
    at += r.length;
  }
  return !schema_.keys[k].duplicates || GetBE32(entry + at) == id;
}

Status Table::CheckPart(int64_t offset, int64_t length, Part* part) const {
  const auto record_length = static_cast<int64_t>(schema_.record_length);
  if (offset < 0 || length < 1 || offset > record_length || length > record_length - offset)
    return Status::Error(ISAM_BAD_ARGUMENT, "part [" + std::to_string(offset) + ", +" +
                                                std::to_string(length) + ") of a record of " +
                                                std::to_string(record_length) + " bytes");
  *part = {static_cast<size_t>(offset), static_cast<size_t>(length)};
  return Status::OK();
}

Status Table::Deliver(size_t k, const BTree::Cursor& c, const Part& part, uint8_t* out) {
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(c.value, &image, &id));
  // A part of several pages: ask for the first line of each page at once,
  // since the hardware prefetcher stops at page boundaries and each page
  // would otherwise start with a miss (and a TLB walk) of its own.
  const uint8_t* from = image + part.offset;
  for (size_t off = 4096 - (reinterpret_cast<uintptr_t>(from) & 4095); off < part.length;
       off += 4096)
    __builtin_prefetch(from + off);
  // The entry must hold exactly the image's value in this key.
  if (!EntryMatches(k, image, id, c.key.data()))
    return Status::Corrupt(index_path_ + ": key " + std::to_string(k + 1) +
                           " entry does not match slot " + std::to_string(c.value));
  std::memcpy(out, from, part.length);
  current_ = {true, id, c.value};
  for (auto& ks : keys_) ks.cursor_on_current = false;
  keys_[k].cursor_on_current = true;
  assert(CurrentRecordHolds());
  return Status::OK();
}

Status Table::Equal(size_t k, const uint8_t* key, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  const KeySchema& sk = schema_.keys[k];
  if (!sk.duplicates) {
    // Unique: an exact lookup.
    ISAM_RETURN_IF_ERROR(index_.tree(k)->Seek(key, false, &ks.cursor));
    if (!ks.cursor.valid || !BytesEqual(ks.cursor.key.data(), key, sk.length))
      return Status::NoRecord();
    return Deliver(k, ks.cursor, record);
  }
  // Duplicates: the first entry at or after the value (suffix included)
  // whose bytes before the suffix are equal.
  ISAM_RETURN_IF_ERROR(index_.tree(k)->Seek(key, false, &ks.cursor));
  if (!ks.cursor.valid || std::memcmp(ks.cursor.key.data(), key, sk.value_length()) != 0)
    return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::GreaterOrEqual(size_t k, const uint8_t* key, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  ISAM_RETURN_IF_ERROR(index_.tree(k)->Seek(key, false, &ks.cursor));
  if (!ks.cursor.valid) return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::First(size_t k, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  ISAM_RETURN_IF_ERROR(index_.tree(k)->First(&ks.cursor));
  if (!ks.cursor.valid) return Status::NoRecord();
  FetchAhead(ks.cursor, Part{0, schema_.record_length});
  return Deliver(k, ks.cursor, record);
}

Status Table::CurrentKey(size_t k, const uint8_t** key) {
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(current_.slot, &image, &id));
  schema_.BuildKey(k, image, id, keys_[k].entry_value.data());
  *key = keys_[k].entry_value.data();
  return Status::OK();
}

Status Table::StepPastCurrent(size_t k) {
  KeyState& ks = keys_[k];
  if (ks.cursor_on_current && ks.cursor.valid && ks.cursor.value == current_.slot)
    return index_.tree(k)->Next(&ks.cursor);
  const uint8_t* key;
  ISAM_RETURN_IF_ERROR(CurrentKey(k, &key));
  return index_.tree(k)->Seek(key, true, &ks.cursor);
}

bool Table::CurrentRecordHolds() {
  if (!current_.valid || !broken_.ok()) return true;
  if (current_.record_id == 0 || current_.record_id > data_->last_record_id()) return false;
  if (current_.slot >= data_->slot_count()) return false;
  const uint8_t* image;
  uint32_t id;
  if (!data_->Read(current_.slot, &image, &id).ok()) return true;
  if (id != current_.record_id) return false;
  if (schema_.keys.empty()) return true;
  if (current_.deleted) {
    // Deleted: key 1 no longer holds the record's value.
    std::vector<uint8_t> value(schema_.keys[0].length);
    schema_.BuildKey(0, image, id, value.data());
    uint64_t slot = 0;
    if (!index_.tree(0)->Get(value.data(), &slot).ok()) return true;
    // The value is free after the delete and may belong to a new record.
    const uint8_t* other;
    uint32_t owner;
    if (!data_->Read(slot, &other, &owner).ok()) return true;
    return owner != current_.record_id;
  }
  // Key 1 holds one entry per record, at its newest slot (invariant 1).
  std::vector<uint8_t> value(schema_.keys[0].length);
  schema_.BuildKey(0, image, id, value.data());
  uint64_t slot = 0;
  const Status st = index_.tree(0)->Get(value.data(), &slot);
  if (st.is(ISAM_NO_RECORD)) return false;
  return !st.ok() || slot == current_.slot;
}

Status Table::Next(size_t k, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  if (!current_.valid) return Status::Error(ISAM_NO_CURRENT, "no current record");
  ISAM_RETURN_IF_ERROR(StepPastCurrent(k));
  KeyState& ks = keys_[k];
  if (!ks.cursor.valid) {
    ks.cursor_on_current = false;
    return Status::NoRecord();
  }
  FetchAhead(ks.cursor, Part{0, schema_.record_length});
  return Deliver(k, ks.cursor, record);
}

Status Table::FirstInSet(size_t k, const uint8_t* key, size_t significant, uint8_t* record) {
  return FirstInSetPart(k, key, significant, Part{0, schema_.record_length}, record);
}

Status Table::FirstInSetPart(size_t k, const uint8_t* key, size_t significant, const Part& part,
                             uint8_t* out) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  const size_t len = schema_.keys[k].length;
  if (significant < 1 || significant > len)
    return Status::Error(ISAM_BAD_ARGUMENT, "significant length out of range");
  ks.set_prefix.assign(key, key + significant);
  ks.set_active = true;
  // Seek from the prefix followed by zero bytes: the first entry of the set.
  std::memset(ks.entry_value.data(), 0, len);
  std::memcpy(ks.entry_value.data(), key, significant);
  ISAM_RETURN_IF_ERROR(index_.tree(k)->Seek(ks.entry_value.data(), false, &ks.cursor));
  if (!ks.cursor.valid || std::memcmp(ks.cursor.key.data(), key, significant) != 0)
    return Status::NoRecord();
  FetchAhead(ks.cursor, part);
  return Deliver(k, ks.cursor, part, out);
}

Status Table::NextInSet(size_t k, uint8_t* record) {
  return NextInSetPart(k, Part{0, schema_.record_length}, record);
}

Status Table::NextInSetPart(size_t k, const Part& part, uint8_t* out) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  if (!ks.set_active) return Status::Error(ISAM_NO_CURRENT, "no set started on this key");
  if (!current_.valid) return Status::Error(ISAM_NO_CURRENT, "no current record");
  ISAM_RETURN_IF_ERROR(StepPastCurrent(k));
  if (!ks.cursor.valid ||
      std::memcmp(ks.cursor.key.data(), ks.set_prefix.data(), ks.set_prefix.size()) != 0) {
    ks.cursor_on_current = false;
    return Status::NoRecord();
  }
  FetchAhead(ks.cursor, part);
  return Deliver(k, ks.cursor, part, out);
}

Status Table::NextKey(size_t k, const uint8_t* key, bool strictly_greater, uint8_t* key_out) {
  if (!broken_.ok()) return broken_;
  BTree::Cursor& probe = keys_[k].probe;
  // Key-only steps come in skip-scans, each step near the one before.
  ISAM_RETURN_IF_ERROR(index_.tree(k)->SeekNear(key, strictly_greater, &probe));
  if (!probe.valid) return Status::NoRecord();
  std::memcpy(key_out, probe.key.data(), schema_.keys[k].length);
  return Status::OK();
}

}  // namespace isam
