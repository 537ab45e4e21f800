// Compaction: rewrite the data file with only each record's newest image,
// record numbers kept, then rebuild the index over the new file.  Deleted
// records go with their tombstones; their numbers stay used (the new
// file's next record number is the old one's).  The new
// file is complete and synced before it replaces the old one by rename, so
// a crash at any point leaves one whole data file.
//
// The new file takes the old one's place and identity: it is written
// beside the real file behind any symbolic link, created private and given
// the old file's owner, group and mode before a record goes in, and
// renamed over the real path, so a link keeps pointing at the table.  A
// data file with several hard links is refused: the rename would replace
// one name and leave the others on the old data.
#include "table/compact_files.h"
#include "table/live_records.h"
#include "table/sync_group.h"
#include "table/table.h"

namespace isam {

Status Table::Compact() {
  ISAM_RETURN_IF_ERROR(PrepareWrite());
  reclaim_.reset();  // its files have the names this one's take
  // Every write of the group so far becomes durable before the new file
  // takes this one's place: the compacted file holds them all.
  if (options_.group != nullptr) ISAM_RETURN_IF_ERROR(options_.group->SyncPoint());
  // The records a salvage keeps: slots that do not check out are dropped
  // here, as are the records a salvage left out.  Only once the index
  // agrees (a salvage ran), so that compaction never drops a record the
  // index still serves.
  // Progress: one unit per slot collected, one per record copied, then the
  // rebuild's own units over the new file (a slot and two units per record).
  const uint64_t slots = data_->slot_count();
  const uint64_t guess = schema_.keys.empty() ? 0 : index_.tree(0)->entry_count();
  Progress(0, slots + 4 * guess);
  std::vector<LiveRecord> live;
  uint64_t unusable = 0;
  ISAM_RETURN_IF_ERROR(
      CollectLiveRecords(data_.get(), &live, [&](uint64_t, const std::string&) { ++unusable; }));
  if (unusable > 0 && !schema_.keys.empty() && index_.tree(0)->entry_count() != live.size())
    return Status::Corrupt(
        data_path_ + ": " + std::to_string(unusable) +
        " slot(s) do not check out and the index was not salvaged; repair first");

  // The copy's slots take numbers no slot of the old file bore: after the
  // group's counter (the new file's open below raises the counter past
  // them, so the group's next writes come after the copy).
  const uint64_t last_sequence =
      options_.group != nullptr ? *options_.group->sequence() : data_->last_sequence();
  std::string real_path, tmp_path;
  ISAM_RETURN_IF_ERROR(WriteCompactedFile(env_, data_.get(), data_path_, schema_, options_.data,
                                          live, progress_, slots, last_sequence, &real_path,
                                          &tmp_path));
  // Swap the files.  From the rename on, the old data file is gone; the
  // index is rebuilt over the new one (and would be at the next open too).
  // The index goes not clean on disk first: a crash after the rename must
  // not leave a clean index whose mark counts more slots than the new file
  // holds, which an open takes for a data file that lost slots.
  Status st = index_.file()->MarkDirty();
  if (!st.ok()) {
    env_->Remove(tmp_path).IgnoreError();
    return st;
  }
  // The new file is opened, and so takes the writer's locks (a maintenance
  // writer's presence lock too), and takes the name while the old file is
  // still open with its own: at no moment does the file at the name lack a
  // writer, where a reader would take the old file for one whose writer has
  // gone (and keep its stale log) and another writer could open it.
  std::unique_ptr<DataFile> swapped;
  Status renamed = DataFile::Open(env_, tmp_path, schema_, GroupDataOptions(true), &swapped);
  if (renamed.ok()) renamed = env_->Rename(tmp_path, real_path);
  if (!renamed.ok()) {
    // Not renamed: the old data file is still in place and open, and the
    // index matches it.
    if (swapped != nullptr) swapped->Close().IgnoreError();
    swapped.reset();
    env_->Remove(tmp_path).IgnoreError();
    return renamed;
  }
  // The old file is at no name now and every record of it is in the new
  // one, synced: what its close reports changes nothing.
  data_->Close().IgnoreError();
  data_.reset();
  current_ = {};
  swapped->TookName(data_path_);
  data_ = std::move(swapped);
  // Renamed: the index must be rebuilt even if the directory sync failed,
  // or the table would serve slots of the old file.
  st = env_->SyncDirectoryOf(real_path);
  // Renamed, but the directory did not sync: the name may not survive a
  // crash, and with it whatever is written to the file from now on.
  if (!st.ok()) data_->DisableWrites(st.ToString());
  broken_ = Status::Corrupt(index_path_ + ": index rebuild after compaction did not complete");
  // The new index file's name not durable is as the data file's: writes
  // are refused from here, the rebuild still serves reads.
  Status index_name;
  progress_.span = {slots + live.size(), 0};
  Status rs = index_.Replace(data_.get(), {}, &index_name);
  progress_.span = {};
  ForgetPosition();
  broken_ = rs;
  if (!index_name.ok()) {
    data_->DisableWrites(index_name.ToString());
    if (rs.ok()) rs = index_name;
  }
  return st.ok() ? rs : st;
}

}  // namespace isam
