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

uint64_t DataFile::TombstoneCount() {
  Impl& d = *impl_;
  if (d.closed) return 0;
  if (d.tombstones_counted_to > d.slot_count) {
    d.tombstones = 0;
    d.tombstones_counted_to = 0;
  }
  for (uint64_t i = d.tombstones_counted_to; i < d.slot_count; ++i)
    d.tombstones += SlotIsTombstone(d.SlotAt(i)) ? 1 : 0;
  d.tombstones_counted_to = d.slot_count;
  return d.tombstones;
}

void DataFile::RaiseNextRecordId(uint64_t next) {
  impl_->next_record_id = std::max(impl_->next_record_id, std::min(next, kNoMoreIds));
}

}  // namespace isam
