// Table writes: adds and rewrites, each checked in full before anything
// changes, entering key values before the data file's append commits.
#include <cassert>
#include <cstring>

#include "table/table.h"

namespace isam {

Status Table::Add(const uint8_t* record) {
  pacer_.BeginWrite();
  return EndWrite(AddRecord(record));
}

Status Table::Rewrite(const uint8_t* record) {
  pacer_.BeginWrite();
  return EndWrite(RewriteRecord(record));
}

Status Table::AddRecord(const uint8_t* record) {
  ISAM_RETURN_IF_ERROR(PrepareWrite());
  const uint32_t id = data_->next_record_id();
  if (id == 0) return Status::Error(ISAM_RECORD_LIMIT, data_path_);
  const uint64_t slot = data_->slot_count();

  // 1. Every unique key must be free before anything changes.  With one
  // unique key its own insert, which comes first and changes nothing when
  // the value exists, is the check.
  if (unique_keys_ > 1) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (schema_.keys[k].duplicates) continue;
      schema_.BuildKey(k, record, id, keys_[k].entry_value.data());
      uint64_t found;
      Status st = index_.tree(k)->Get(keys_[k].entry_value.data(), &found);
      if (st.ok()) return Status::Error(ISAM_DUPLICATE_KEY, "key " + std::to_string(k + 1));
      if (!st.is(ISAM_NO_RECORD)) return st;
    }
  }
  // 2. Enter every key, unique keys first, pointing at the slot the image
  // is about to get.
  size_t entered = 0;
  Status st;
  for (; entered < insert_order_.size(); ++entered) {
    const size_t k = insert_order_[entered];
    schema_.BuildKey(k, record, id, keys_[k].entry_value.data());
    st = index_.tree(k)->Insert(keys_[k].entry_value.data(), slot);
    if (!st.ok()) {
      if (st.is(ISAM_DUPLICATE_KEY))
        st = Status::Error(ISAM_DUPLICATE_KEY, "key " + std::to_string(k + 1));
      break;
    }
  }
  // 3. The append commits the add.
  uint32_t new_id = 0;
  uint64_t new_slot = 0;
  if (st.ok()) {
    st = data_->Append(record, &new_id, &new_slot);
    if (st.ok() && (new_id != id || new_slot != slot)) {
      broken_ = Status::Corrupt(data_path_ + ": slot or record number not as announced");
      return broken_;
    }
    // A sync point that fails takes the append back: not done.
    if (st.ok()) st = AfterAppend();
  }
  if (!st.ok()) {
    for (size_t i = 0; i < entered; ++i) {
      const size_t k = insert_order_[i];
      Status undo = index_.tree(k)->Erase(keys_[k].entry_value.data());
      if (!undo.ok()) broken_ = undo;
    }
    return st;
  }
  current_ = {true, id, slot};
  for (auto& ks : keys_) ks.cursor_on_current = false;
  assert(CurrentRecordHolds());
  return Status::OK();
}

Status Table::RewriteRecord(const uint8_t* record) {
  ISAM_RETURN_IF_ERROR(PrepareWrite());
  if (!current_.valid || current_.deleted)
    return Status::Error(ISAM_NO_CURRENT, "no current record to rewrite");
  const uint8_t* old_image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(current_.slot, &old_image, &id));
  if (id != current_.record_id) return Status::Corrupt(data_path_ + ": current slot changed owner");
  // The old image lives in the mapping, which an append may move: keep the
  // old key values, not the pointer.  Bit k of `changed`: key k's value
  // differs (a table has at most ISAM_MAX_KEYS keys).
  static_assert(ISAM_MAX_KEYS <= 32);
  uint32_t changed = 0;
  for (size_t k = 0; k < keys_.size(); ++k) {
    schema_.BuildKey(k, old_image, id, keys_[k].entry_value.data());
    schema_.BuildKey(k, record, id, keys_[k].image_value.data());
    if (std::memcmp(keys_[k].entry_value.data(), keys_[k].image_value.data(),
                    keys_[k].entry_value.size()) != 0)
      changed |= uint32_t{1} << k;
  }
  auto is_changed = [changed](size_t k) { return ((changed >> k) & 1) != 0; };
  // 1. A changed unique key must not collide with another record.
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (!is_changed(k) || schema_.keys[k].duplicates) continue;
    uint64_t found;
    Status st = index_.tree(k)->Get(keys_[k].image_value.data(), &found);
    if (st.ok()) return Status::Error(ISAM_DUPLICATE_KEY, "key " + std::to_string(k + 1));
    if (!st.is(ISAM_NO_RECORD)) return st;
  }
  const uint64_t slot = data_->slot_count();
  // 2. Enter the changed values.
  size_t entered = 0;
  Status st;
  for (; entered < keys_.size(); ++entered) {
    if (!is_changed(entered)) continue;
    st = index_.tree(entered)->Insert(keys_[entered].image_value.data(), slot);
    if (!st.ok()) break;
  }
  // 3. Commit.
  uint32_t rid = id;
  uint64_t new_slot = 0;
  if (st.ok()) {
    st = data_->Append(record, &rid, &new_slot, current_.slot);
    if (st.ok() && new_slot != slot) {
      broken_ = Status::Corrupt(data_path_ + ": slot number not as announced");
      return broken_;
    }
    if (st.ok()) st = AfterAppend();
  }
  if (!st.ok()) {
    for (size_t k = 0; k < entered; ++k) {
      if (!is_changed(k)) continue;
      Status undo = index_.tree(k)->Erase(keys_[k].image_value.data());
      if (!undo.ok()) broken_ = undo;
    }
    return st;
  }
  // 4. Point unchanged values at the new slot; drop replaced values.
  for (size_t k = 0; k < keys_.size(); ++k) {
    Status s = is_changed(k) ? index_.tree(k)->Erase(keys_[k].entry_value.data())
                             : index_.tree(k)->Update(keys_[k].entry_value.data(), slot);
    if (!s.ok()) {
      broken_ = Status::Error(s.code(), "index out of step after a rewrite: " + s.context());
      return broken_;
    }
  }
  current_.slot = slot;
  for (auto& ks : keys_) ks.cursor_on_current = false;
  assert(CurrentRecordHolds());
  return Status::OK();
}

}  // namespace isam
