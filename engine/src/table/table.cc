// Table record and key operations: adds, rewrites, keyed reads, walks and
// set walks over the current record.
#include "table/table.h"

#include <cstring>

namespace isam {

Table::Table(Env* env, std::string data_path, std::string index_path, TableSchema schema,
             TableOptions options)
    : env_(env),
      data_path_(std::move(data_path)),
      index_path_(std::move(index_path)),
      schema_(std::move(schema)),
      options_(options) {
  keys_.resize(schema_.keys.size());
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (!schema_.keys[k].duplicates) insert_order_.push_back(k);
  unique_keys_ = insert_order_.size();
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (schema_.keys[k].duplicates) insert_order_.push_back(k);
  for (size_t k = 0; k < keys_.size(); ++k) {
    keys_[k].buf.resize(schema_.keys[k].length);
    keys_[k].buf2.resize(schema_.keys[k].length);
  }
}

Table::~Table() = default;

Status Table::CheckWritable() const {
  if (!broken_.ok()) return broken_;
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  if (data_->write_disabled()) return Status::Error(ISAM_WRITE_DISABLED, data_path_);
  return Status::OK();
}

Status Table::Add(const uint8_t* record) {
  ISAM_RETURN_IF_ERROR(CheckWritable());
  const uint32_t id = data_->next_record_id();
  if (id == 0) return Status::Error(ISAM_RECORD_LIMIT, data_path_);
  const uint64_t slot = data_->slot_count();

  // 1. Every unique key must be free before anything changes.  With one
  // unique key its own insert, which comes first and changes nothing when
  // the value exists, is the check.
  if (unique_keys_ > 1) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (schema_.keys[k].duplicates) continue;
      schema_.BuildKey(k, record, id, keys_[k].buf.data());
      uint64_t found;
      Status st = index_->tree(k)->Get(keys_[k].buf.data(), &found);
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
    schema_.BuildKey(k, record, id, keys_[k].buf.data());
    st = index_->tree(k)->Insert(keys_[k].buf.data(), slot);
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
  }
  if (!st.ok()) {
    for (size_t i = 0; i < entered; ++i) {
      const size_t k = insert_order_[i];
      Status undo = index_->tree(k)->Erase(keys_[k].buf.data());
      if (!undo.ok()) broken_ = undo;
    }
    return st;
  }
  current_ = {true, id, slot};
  for (auto& ks : keys_) ks.cursor_on_current = false;
  return Status::OK();
}

Status Table::Rewrite(const uint8_t* record) {
  ISAM_RETURN_IF_ERROR(CheckWritable());
  if (!current_.valid) return Status::Error(ISAM_NO_CURRENT, "no current record to rewrite");
  const uint8_t* old_image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(current_.slot, &old_image, &id));
  if (id != current_.record_id) return Status::Corrupt(data_path_ + ": current slot changed owner");
  // The old image lives in the mapping, which an append may move: keep the
  // old key values, not the pointer.
  std::vector<bool> changed(keys_.size());
  for (size_t k = 0; k < keys_.size(); ++k) {
    schema_.BuildKey(k, old_image, id, keys_[k].buf.data());
    schema_.BuildKey(k, record, id, keys_[k].buf2.data());
    changed[k] = std::memcmp(keys_[k].buf.data(), keys_[k].buf2.data(), keys_[k].buf.size()) != 0;
  }
  // 1. A changed unique key must not collide with another record.
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (!changed[k] || schema_.keys[k].duplicates) continue;
    uint64_t found;
    Status st = index_->tree(k)->Get(keys_[k].buf2.data(), &found);
    if (st.ok()) return Status::Error(ISAM_DUPLICATE_KEY, "key " + std::to_string(k + 1));
    if (!st.is(ISAM_NO_RECORD)) return st;
  }
  const uint64_t slot = data_->slot_count();
  // 2. Enter the changed values.
  size_t entered = 0;
  Status st;
  for (; entered < keys_.size(); ++entered) {
    if (!changed[entered]) continue;
    st = index_->tree(entered)->Insert(keys_[entered].buf2.data(), slot);
    if (!st.ok()) break;
  }
  // 3. Commit.
  uint32_t rid = id;
  uint64_t new_slot = 0;
  if (st.ok()) {
    st = data_->Append(record, &rid, &new_slot);
    if (st.ok() && new_slot != slot) {
      broken_ = Status::Corrupt(data_path_ + ": slot number not as announced");
      return broken_;
    }
  }
  if (!st.ok()) {
    for (size_t k = 0; k < entered; ++k) {
      if (!changed[k]) continue;
      Status undo = index_->tree(k)->Erase(keys_[k].buf2.data());
      if (!undo.ok()) broken_ = undo;
    }
    return st;
  }
  // 4. Point unchanged values at the new slot; drop replaced values.
  for (size_t k = 0; k < keys_.size(); ++k) {
    Status s = changed[k] ? index_->tree(k)->Erase(keys_[k].buf.data())
                          : index_->tree(k)->Update(keys_[k].buf.data(), slot);
    if (!s.ok()) {
      broken_ = Status::Error(s.code(), "index out of step after a rewrite: " + s.context());
      return broken_;
    }
  }
  current_.slot = slot;
  for (auto& ks : keys_) ks.cursor_on_current = false;
  return Status::OK();
}

Status Table::Deliver(size_t k, const BTree::Cursor& c, uint8_t* record) {
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(c.value, &image, &id));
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

Status Table::Sync() {
  if (!broken_.ok()) return broken_;
  if (options_.read_only) return Status::OK();
  return data_->Sync();
}

void Table::Info(isam_table_info* info) const {
  *info = {};
  if (!data_ || !index_) return;
  // Every record has an entry in every key; a table without keys has
  // every record number up to the next one.
  info->records = !schema_.keys.empty()          ? index_->tree(0)->entry_count()
                  : data_->next_record_id() == 0 ? 0xffffffffull
                                                 : data_->next_record_id() - 1ull;
  info->slots = data_->slot_count();
  info->data_bytes = data_->file_bytes();
  info->index_bytes = index_->file_bytes();
  info->index_pages = index_->pages_in_use();
  info->record_length = schema_.record_length;
  info->slot_length = data_->slot_length();
  info->key_count = static_cast<uint16_t>(schema_.keys.size());
  info->recovered = recovered_ ? 1 : 0;
  info->index_rebuilt = rebuilt_ ? 1 : 0;
  info->read_only = options_.read_only ? 1 : 0;
}

}  // namespace isam
