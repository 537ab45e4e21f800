// Table: where the table meets its checkpoint pacer (checkpoint_pacer.h):
// after the group's sync points and at the end of each write.
#include "table/table.h"

namespace isam {

bool Table::CheckpointAllowed() const {
  if (options_.read_only || !data_ || !index_.file() || index_.in_memory() || !broken_.ok())
    return false;
  return !data_->recovering() && !data_->write_disabled() && !data_->has_unsynced();
}

uint64_t Table::AfterGroupSync() {
  if (!CheckpointAllowed() || !index_.file()->changed_since_checkpoint())
    return CheckpointPacer::kNone;
  return pacer_.AfterSync(index_.file(), data_.get());
}

Status Table::EndWrite(Status st) {
  // The write has decided its result: a checkpoint asked for inside it
  // sees the index level with the log again (or none, if it left the
  // table broken).
  if (pacer_.EndWrite() && CheckpointAllowed()) pacer_.Take(index_.file(), data_.get());
  if (reclaim_ != nullptr && st.ok()) KeepUpReclamation();
  return st;
}

}  // namespace isam
