// Table: index checkpoints at the group's sync points.  A checkpoint's mark
// is the data file's slot count and last sequence number right after a
// sync point made every slot of the table durable, so it never passes what
// the group's G (and the table's own header) vouch for, and the cut back to
// G after a machine crash never leaves the index ahead of its data.
#include "table/table.h"

namespace isam {

void Table::AfterGroupSync() {
  if (options_.read_only || !data_ || !index_ || index_in_memory_ || !broken_.ok()) return;
  if (data_->recovering() || data_->write_disabled() || data_->has_unsynced()) return;
  if (!index_->changed_since_checkpoint()) return;
  // Inside a write the index is between two states (a rewrite's old values
  // go after the append that took this sync point): its end takes it.
  if (in_write_) {
    checkpoint_due_ = true;
    return;
  }
  TakeCheckpoint();
}

void Table::TakeCheckpoint() {
  checkpoint_due_ = false;
  if (options_.read_only || !data_ || !index_ || index_in_memory_ || !broken_.ok()) return;
  if (data_->recovering() || data_->write_disabled() || data_->has_unsynced()) return;
  // A checkpoint that fails leaves the last one whole; the index goes on
  // and the next sync point tries again.
  index_->Checkpoint(DataMark{data_->slot_count(), data_->last_sequence()}).IgnoreError();
}

}  // namespace isam
