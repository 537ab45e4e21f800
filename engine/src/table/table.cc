// Table: construction, the writable check, sync and the table's figures.
// Adds and rewrites are in table_write.cc, reads and walks in table_read.cc.
#include "table/table.h"

#include <cstring>

#include "table/sync_group.h"

namespace isam {

Table::Table(Env* env, std::string data_path, std::string index_path, TableSchema schema,
             TableOptions options)
    : env_(env),
      data_path_(std::move(data_path)),
      index_path_(std::move(index_path)),
      schema_(std::move(schema)),
      options_(std::move(options)),
      index_(env, data_path_, index_path_, schema_, options_, progress_),
      pacer_(env, options_.checkpoint_slice_pages, options_.checkpoint_tail_slots),
      view_(env, data_path_, index_path_, index_) {
  keys_.resize(schema_.keys.size());
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (!schema_.keys[k].duplicates) insert_order_.push_back(k);
  unique_keys_ = insert_order_.size();
  for (size_t k = 0; k < schema_.keys.size(); ++k)
    if (schema_.keys[k].duplicates) insert_order_.push_back(k);
  for (size_t k = 0; k < keys_.size(); ++k) {
    keys_[k].entry_value.resize(schema_.keys[k].length);
    keys_[k].image_value.resize(schema_.keys[k].length);
    // Segments that follow one another in the record make one run.
    std::vector<SegmentSchema>& runs = keys_[k].runs;
    for (const SegmentSchema& g : schema_.keys[k].segments) {
      if (!runs.empty() && runs.back().offset + runs.back().length == g.offset) {
        runs.back().length = static_cast<uint16_t>(runs.back().length + g.length);
      } else {
        runs.push_back(g);
      }
    }
  }
}

Table::~Table() = default;

Status Table::CheckWritable() const {
  if (!broken_.ok()) return broken_;
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  if (data_->write_disabled()) return data_->DisabledStatus();
  return Status::OK();
}

Status Table::PrepareWrite() {
  if (!options_.read_only) ISAM_RETURN_IF_ERROR(ResolveGroup());
  return CheckWritable();
}

Status Table::ResolveGroup() {
  // A write, a rebuild or a salvage must not build on a tail the group's
  // recovery may still cut: the recovery runs first, with the tables open
  // now.  A compaction whose reopen failed left no data file: the table
  // answers with that failure.
  if (!data_)
    return broken_.ok() ? Status::Error(ISAM_BAD_ARGUMENT, data_path_ + ": closed") : broken_;
  if (options_.group == nullptr || !data_->recovering()) return Status::OK();
  return options_.group->Resolve(this);
}

Status Table::AfterAppend() {
  if (options_.group == nullptr) return Status::OK();
  Status st = options_.group->AfterWrite(this);
  if (st.ok()) return st;
  // A slot that the failed sync point had already made durable stays: its
  // header may already say so on the disk, so zeroing it in the page cache
  // could leave a hole before the durable point after a power cut.  The
  // append stands; the failure has disabled the group's writes and every
  // later call reports it.
  if (!data_->has_unsynced()) return Status::OK();
  data_->TakeBackLast();
  return st;
}

DataFileOptions Table::GroupDataOptions(bool member) {
  DataFileOptions o = options_.data;
  o.read_only = options_.read_only;
  if (options_.group != nullptr) {
    o.shared_sequence = options_.group->sequence();
    o.boot_id = BootId::From(env_->BootId());
    if (!options_.read_only) o.open_stamp = options_.group->StampForOpen(env_, member);
  }
  return o;
}

Status Table::Sync() {
  if (!broken_.ok()) return broken_;
  if (options_.read_only) return Status::OK();
  if (options_.group == nullptr) return data_->Sync();
  if (data_->write_disabled()) return data_->DisabledStatus();
  return options_.group->SyncPoint();
}

Status Table::TakeInRecovered(uint64_t limit) {
  const uint64_t before = data_->slot_count();
  Status st = data_->TakeInHeld(limit);
  if (!st.ok()) {
    broken_ = st;
    return st;
  }
  if (data_->slot_count() == before) return Status::OK();
  recovered_ = true;
  // An index that matched the log up to `before` may take in only the
  // slots added to it.
  IndexKeeper::Standing standing{IndexKeeper::Standing::kUnknown};
  if (broken_.ok()) standing = {IndexKeeper::Standing::kInStepTo, before};
  st = index_.Level(data_.get(), standing);
  ForgetPosition();
  broken_ = st;
  return st;
}

void Table::ForgetPosition() {
  current_ = {};
  for (auto& ks : keys_) {
    ks.cursor_on_current = false;
    ks.set_active = false;
  }
}

Status Table::Info(isam_table_info* info) const {
  *info = {};
  if (!data_ || !index_.file())
    return broken_.ok() ? Status::Error(ISAM_BAD_ARGUMENT, data_path_ + ": closed") : broken_;
  // Every record has an entry in every key; a table without keys has
  // every record number up to the next one that has not been deleted
  // since the last compaction.
  info->deleted = data_->TombstoneCount();
  info->records = !schema_.keys.empty() ? index_.tree(0)->entry_count()
                                        : data_->last_record_id() - info->deleted;
  info->slots = data_->slot_count();
  info->data_bytes = data_->file_bytes();
  info->index_bytes = index_.file()->file_bytes();
  info->index_pages = index_.file()->pages_in_use();
  info->record_length = schema_.record_length;
  info->slot_length = data_->slot_length();
  info->key_count = static_cast<uint16_t>(schema_.keys.size());
  info->recovered = recovered_ ? 1 : 0;
  info->index_rebuilt = index_.rebuilt() ? 1 : 0;
  info->read_only = options_.read_only ? 1 : 0;
  info->index_damaged = index_.damage().empty() ? 0 : 1;
  info->index_older_format = index_.older_format() ? 1 : 0;
  info->index_in_memory = index_.in_memory() ? 1 : 0;
  return live() ? view_.Info(data_.get(), info) : Status::OK();
}

}  // namespace isam
