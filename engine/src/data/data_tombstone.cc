// Deleted records in the data file: appending a tombstone and counting the
// tombstones of the log.
#include <algorithm>

#include "data/data_file_impl.h"

namespace isam {

Status DataFile::AppendTombstone(uint32_t record_id, uint64_t* slot, uint64_t last_image) {
  if (record_id == 0 || record_id > last_record_id())
    return Status::Error(ISAM_BAD_ARGUMENT,
                         impl_->path + ": no record " + std::to_string(record_id) + " to delete");
  // A null image makes the slot a tombstone (EncodeSlot).
  uint32_t id = record_id;
  return Append(nullptr, &id, slot, last_image);
}

uint64_t DataFile::Impl::TombstonesBelow(uint64_t n) {
  if (tombstones_counted_to > slot_count) {
    // The log was cut below what was counted (a recovery's cut): count
    // again from the start.
    tombstones = 0;
    tombstones_counted_to = 0;
  }
  n = std::min(n, slot_count);
  if (tombstones_counted_to <= n) {
    for (uint64_t i = tombstones_counted_to; i < n; ++i)
      tombstones += SlotIsTombstone(SlotAt(i)) ? 1 : 0;
    tombstones_counted_to = n;
    return tombstones;
  }
  uint64_t above = 0;
  for (uint64_t i = n; i < tombstones_counted_to; ++i) above += SlotIsTombstone(SlotAt(i)) ? 1 : 0;
  return tombstones - above;
}

uint64_t DataFile::TombstoneCount() {
  Impl& d = *impl_;
  if (d.closed) return 0;
  // Without its mapping the file can only tell what it counted before.
  if (d.unmapped) return d.tombstones;
  return d.TombstonesBelow(d.slot_count);
}

void DataFile::RaiseNextRecordId(uint64_t next) {
  impl_->next_record_id = std::max(impl_->next_record_id, std::min(next, kNoMoreIds));
}

void DataFile::RaiseLastSequence(uint64_t last) {
  impl_->last_sequence = std::max(impl_->last_sequence, last);
}

}  // namespace isam
