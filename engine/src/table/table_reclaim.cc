// Table: reclamation, a compaction in slices (reclamation.h has the copy).
//
// The swap is a compaction's, with its guarantees at a crash: every write
// of the group so far is made durable, the rest of the tail is caught up,
// the new file is synced and closed, the replacement index checkpointed
// over it; then the old index goes not clean on disk and the new data
// file is renamed over the old one, and the replacement index over the
// old index.  Killed before the data file's rename, the table is the old
// file whole (the compaction file and the index's rebuild file are taken
// back later, as a compaction's); after it, the new file whole, with the
// old index not clean (its marks bear numbers of the old file's slots
// only, so none lies on the new log) or the replacement, whose checkpoint
// is the new file's: the open rebuilds or takes it.
//
// Readers hold what they hold beside a compaction: the old data file
// through their descriptor, the old index's pages through the reader rule
// on the old index file, which the swap only renames away.
#include <algorithm>
#include <new>

#include "table/sync_group.h"
#include "table/table.h"

namespace isam {

namespace {

// The slots of the old file's tail left to catch up at which the swap
// comes (or one slice's slots, if fewer): it catches them up under the
// same lock, with the group's sync point and the two syncs of the new
// files.
constexpr uint64_t kSwapTailSlots = 4096;
// The slots of a reclamation's work each write of the host does
// (KeepUpReclamation): a few microseconds.
constexpr uint64_t kSlotsPerWrite = 4;

}  // namespace

bool Table::ReclaimDue(uint32_t dead_percent, uint64_t floor_bytes) const {
  if (options_.read_only || reclaim_ != nullptr || dead_percent == 0 || !broken_.ok() ||
      data_ == nullptr || index_.file() == nullptr || index_.in_memory() || schema_.keys.empty() ||
      data_->write_disabled() || data_->recovering())
    return false;
  const uint64_t slots = data_->slot_count();
  if (slots < reclaim_retry_slots_) return false;
  const uint64_t live = index_.tree(0)->entry_count();
  if (live >= slots) return false;
  const uint64_t dead = slots - live;
  return dead * data_->slot_length() >= floor_bytes && dead * 100 >= slots * dead_percent;
}

Status Table::StartReclamation() {
  ISAM_RETURN_IF_ERROR(PrepareWrite());
  if (schema_.keys.empty() || index_.in_memory())
    return Status::Error(ISAM_BAD_ARGUMENT,
                         data_path_ + ": reclaimed only with its index on the disk; compact it");
  uint64_t* counter = options_.group != nullptr ? options_.group->sequence() : nullptr;
  return Reclamation::Start(env_, data_.get(), data_path_, schema_, options_.data, &index_, counter,
                            &reclaim_);
}

Status Table::DropReclamation(Status why) {
  reclaim_.reset();
  if (data_ != nullptr) reclaim_retry_slots_ = data_->slot_count() + data_->slot_count() / 4;
  return why;
}

Status Table::RunReclaimSlice(const Reclamation::Budget& budget, uint64_t tail_left,
                              bool* caught_up) {
  try {
    return reclaim_->Slice(data_.get(), &index_, budget, tail_left, caught_up);
  } catch (const std::bad_alloc&) {
    return Status::Error(ISAM_NO_MEMORY, data_path_ + ": reclamation");
  }
}

Status Table::ReclaimSlice(const Reclamation::Budget& budget, bool* finished) {
  *finished = false;
  Status ready = reclaim_ == nullptr ? StartReclamation() : PrepareWrite();
  if (!ready.ok()) return DropReclamation(ready);
  bool caught_up = false;
  const Status st = RunReclaimSlice(budget, std::min(kSwapTailSlots, budget.slots), &caught_up);
  if (!st.ok()) return DropReclamation(st);
  if (!caught_up || (current_.valid && current_.deleted)) return Status::OK();
  ISAM_RETURN_IF_ERROR(FinishReclamation());
  *finished = true;
  return Status::OK();
}

void Table::KeepUpReclamation() {
  Reclamation::Budget budget;
  budget.slots = kSlotsPerWrite;
  bool caught_up = false;
  const Status st = RunReclaimSlice(budget, 0, &caught_up);
  if (!st.ok()) DropReclamation(st).IgnoreError();
}

Status Table::Reclaim() {
  Reclamation::Budget budget;
  budget.write_pages = options_.checkpoint_slice_pages;
  // A slice without bounds does one phase (the scan, the copy, the tail)
  // and the swap after the last: a few of them.
  for (bool finished = false; !finished;) {
    // A deleted current record would hold the swap off: the position
    // goes, as a compaction's does.
    if (current_.valid && current_.deleted) ForgetPosition();
    ISAM_RETURN_IF_ERROR(ReclaimSlice(budget, &finished));
  }
  return Status::OK();
}

Status Table::FinishReclamation() {
  // Every write of the group so far becomes durable before the new file
  // takes this one's place: the new file holds them all.
  Status st = options_.group != nullptr ? options_.group->SyncPoint() : data_->Sync();
  if (!st.ok()) return DropReclamation(st);
  bool caught_up = false;
  st = reclaim_->Slice(data_.get(), &index_, Reclamation::Budget{}, 0, &caught_up);
  if (st.ok()) st = reclaim_->Seal(data_.get());
  if (!st.ok()) return DropReclamation(st);
  // The new file is opened, and so takes the writer's locks, and takes the
  // name while the old file is still open with its own (as a compaction's).
  std::unique_ptr<DataFile> swapped;
  st = DataFile::Open(env_, reclaim_->tmp_path(), schema_, GroupDataOptions(true), &swapped);
  std::unique_ptr<IndexFile> index = reclaim_->TakeIndex();
  if (st.ok()) st = index->Checkpoint(DataMark{swapped->slot_count(), swapped->last_sequence()});
  if (st.ok()) st = index_.file()->MarkDirty();
  if (st.ok()) st = env_->Rename(reclaim_->tmp_path(), reclaim_->real_path());
  if (!st.ok()) {
    // Not renamed: the old data file is still in place and open, and the
    // index in use matches it.
    if (swapped != nullptr) swapped->Close().IgnoreError();
    swapped.reset();
    index.reset();
    return DropReclamation(st);
  }
  reclaim_->Swapped();
  // The current record, at its slot in the new file.
  uint64_t current_slot = 0;
  const bool keep = current_.valid && reclaim_->NewSlotOf(current_.record_id, &current_slot);
  // The old file is at no name now and every record of it is in the new
  // one, synced: what its close reports changes nothing.
  data_->Close().IgnoreError();
  swapped->TookName(data_path_);
  data_ = std::move(swapped);
  st = env_->SyncDirectoryOf(reclaim_->real_path());
  // Renamed, but the directory did not sync: the name may not survive a
  // crash, and with it whatever is written to the file from now on.
  if (!st.ok()) data_->DisableWrites(st.ToString());
  reclaim_.reset();
  Status index_name;
  Status rs = index_.Adopt(std::move(index), &index_name);
  if (!rs.ok()) {
    // The replacement could not take the index's name: the index is built
    // over the new file as a compaction's is.
    broken_ = Status::Corrupt(index_path_ + ": index rebuild after reclamation did not complete");
    rs = index_.Replace(data_.get(), {}, &index_name);
    broken_ = rs;
  }
  if (!index_name.ok()) {
    data_->DisableWrites(index_name.ToString());
    if (rs.ok()) rs = index_name;
  }
  for (KeyState& ks : keys_) ks.cursor_on_current = false;
  if (keep && rs.ok()) {
    current_.slot = current_slot;
  } else {
    ForgetPosition();
  }
  return st.ok() ? rs : st;
}

}  // namespace isam
