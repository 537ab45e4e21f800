// Table deletes: the tombstone commits the delete, then every key entry of
// the record goes.  The current position survives: the deleted record's
// last image stays in the log until compaction, so the walks step past its
// key values as they would past a live record's.
#include <cassert>

#include "table/table.h"

namespace isam {

Status Table::Delete() {
  pacer_.BeginWrite();
  return EndWrite(DeleteRecord());
}

Status Table::DeleteRecord() {
  ISAM_RETURN_IF_ERROR(PrepareWrite());
  if (!current_.valid || current_.deleted)
    return Status::Error(ISAM_NO_CURRENT, "no current record to delete");
  const uint8_t* image;
  uint32_t id;
  ISAM_RETURN_IF_ERROR(data_->Read(current_.slot, &image, &id));
  if (id != current_.record_id) return Status::Corrupt(data_path_ + ": current slot changed owner");
  // The image lives in the mapping, which the append may move: keep the
  // key values, not the pointer.
  for (size_t k = 0; k < keys_.size(); ++k)
    schema_.BuildKey(k, image, id, keys_[k].entry_value.data());

  uint64_t tombstone = 0;
  ISAM_RETURN_IF_ERROR(data_->AppendTombstone(id, &tombstone, current_.slot));
  // A sync point that fails takes the tombstone back: not done.
  ISAM_RETURN_IF_ERROR(AfterAppend());
  // Committed.  From here a failure leaves entries that name a deleted
  // record: the table is broken until a reopen rebuilds the index, which
  // takes the tombstone as the record's end.
  current_.deleted = true;
  for (auto& ks : keys_) ks.cursor_on_current = false;
  for (size_t k = 0; k < keys_.size(); ++k) {
    Status s = index_.tree(k)->Erase(keys_[k].entry_value.data());
    if (!s.ok()) {
      broken_ = Status::Error(s.code(), "index out of step after a delete: " + s.context());
      return broken_;
    }
  }
  assert(CurrentRecordHolds());
  return Status::OK();
}

}  // namespace isam
