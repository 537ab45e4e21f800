// Table reads: keyed reads, walks and set walks over the current record.
#include <cstring>

#include "table/table.h"

namespace isam {

Status Table::Deliver(size_t k, const BTree::Cursor& c, uint8_t* record) {
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(c.value, &image, &id));
  // A record of several pages: ask for the first line of each page at once,
  // since the hardware prefetcher stops at page boundaries and each page
  // would otherwise start with a miss (and a TLB walk) of its own.
  for (size_t off = 4096 - (reinterpret_cast<uintptr_t>(image) & 4095); off < schema_.record_length;
       off += 4096)
    __builtin_prefetch(image + off);
  // The entry must hold exactly the image's value in this key.
  uint8_t* check = keys_[k].buf2.data();
  schema_.BuildKey(k, image, id, check);
  if (std::memcmp(check, c.key.data(), keys_[k].buf2.size()) != 0)
    return Status::Corrupt(index_path_ + ": key " + std::to_string(k + 1) +
                           " entry does not match slot " + std::to_string(c.value));
  std::memcpy(record, image, schema_.record_length);
  current_ = {true, id, c.value};
  for (auto& ks : keys_) ks.cursor_on_current = false;
  keys_[k].cursor_on_current = true;
  return Status::OK();
}

Status Table::Equal(size_t k, const uint8_t* key, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  const KeySchema& sk = schema_.keys[k];
  if (!sk.duplicates) {
    // Unique: an exact lookup.
    ISAM_RETURN_IF_ERROR(index_->tree(k)->Seek(key, false, &ks.cursor));
    if (!ks.cursor.valid || std::memcmp(ks.cursor.key.data(), key, sk.length) != 0)
      return Status::NoRecord();
    return Deliver(k, ks.cursor, record);
  }
  // Duplicates: the first entry at or after the value (suffix included)
  // whose bytes before the suffix are equal.
  ISAM_RETURN_IF_ERROR(index_->tree(k)->Seek(key, false, &ks.cursor));
  if (!ks.cursor.valid || std::memcmp(ks.cursor.key.data(), key, sk.value_length()) != 0)
    return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::GreaterOrEqual(size_t k, const uint8_t* key, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  ISAM_RETURN_IF_ERROR(index_->tree(k)->Seek(key, false, &ks.cursor));
  if (!ks.cursor.valid) return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::First(size_t k, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  ISAM_RETURN_IF_ERROR(index_->tree(k)->First(&ks.cursor));
  if (!ks.cursor.valid) return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::CurrentKey(size_t k, const uint8_t** key) {
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(current_.slot, &image, &id));
  schema_.BuildKey(k, image, id, keys_[k].buf.data());
  *key = keys_[k].buf.data();
  return Status::OK();
}

Status Table::StepPastCurrent(size_t k) {
  KeyState& ks = keys_[k];
  if (ks.cursor_on_current && ks.cursor.valid && ks.cursor.value == current_.slot)
    return index_->tree(k)->Next(&ks.cursor);
  const uint8_t* key;
  ISAM_RETURN_IF_ERROR(CurrentKey(k, &key));
  return index_->tree(k)->Seek(key, true, &ks.cursor);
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
  return Deliver(k, ks.cursor, record);
}

Status Table::FirstInSet(size_t k, const uint8_t* key, size_t significant, uint8_t* record) {
  if (!broken_.ok()) return broken_;
  KeyState& ks = keys_[k];
  const size_t len = schema_.keys[k].length;
  if (significant < 1 || significant > len)
    return Status::Error(ISAM_BAD_ARGUMENT, "significant length out of range");
  ks.set_prefix.assign(key, key + significant);
  ks.set_active = true;
  // Seek from the prefix followed by zero bytes: the first entry of the set.
  std::memset(ks.buf.data(), 0, len);
  std::memcpy(ks.buf.data(), key, significant);
  ISAM_RETURN_IF_ERROR(index_->tree(k)->Seek(ks.buf.data(), false, &ks.cursor));
  if (!ks.cursor.valid || std::memcmp(ks.cursor.key.data(), key, significant) != 0)
    return Status::NoRecord();
  return Deliver(k, ks.cursor, record);
}

Status Table::NextInSet(size_t k, uint8_t* record) {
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
  return Deliver(k, ks.cursor, record);
}

Status Table::NextKey(size_t k, const uint8_t* key, bool strictly_greater, uint8_t* key_out) {
  if (!broken_.ok()) return broken_;
  BTree::Cursor& probe = keys_[k].probe;
  ISAM_RETURN_IF_ERROR(index_->tree(k)->Seek(key, strictly_greater, &probe));
  if (!probe.valid) return Status::NoRecord();
  std::memcpy(key_out, probe.key.data(), schema_.keys[k].length);
  return Status::OK();
}

}  // namespace isam
