// Table: construction, the writable check, sync and the table's figures.
// Adds and rewrites are in table_write.cc, reads and walks in table_read.cc.
#include "table/table.h"

#include <cstring>

namespace isam {

Table::Table(Env* env, std::string data_path, std::string index_path, TableSchema schema,
             TableOptions options)
    : env_(env),
      data_path_(std::move(data_path)),
      index_path_(std::move(index_path)),
      schema_(std::move(schema)),
      options_(std::move(options)) {
  keys_.resize(schema_.keys.size());
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (!schema_.keys[k].duplicates) insert_order_.push_back(k);
  unique_keys_ = insert_order_.size();
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (schema_.keys[k].duplicates) insert_order_.push_back(k);
  for (size_t k = 0; k < keys_.size(); ++k) {
    keys_[k].entry_value.resize(schema_.keys[k].length);
    keys_[k].image_value.resize(schema_.keys[k].length);
  }
}

Table::~Table() = default;

Status Table::CheckWritable() const {
  if (!broken_.ok()) return broken_;
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  if (data_->write_disabled()) return data_->WritesRefused();
  return Status::OK();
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
  // every record number up to the next one that has not been deleted
  // since the last compaction.
  info->deleted = data_->TombstoneCount();
  info->records = !schema_.keys.empty() ? index_->tree(0)->entry_count()
                                        : data_->last_record_id() - info->deleted;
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
  info->index_damaged = index_damage_.empty() ? 0 : 1;
  info->index_in_memory = index_in_memory_ ? 1 : 0;
}

}  // namespace isam
