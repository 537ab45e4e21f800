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

  FileStat identity;
  ISAM_RETURN_IF_ERROR(data_->Stat(&identity));
  if (identity.links > 1)
    return Status::Error(ISAM_ACCESS_DENIED, data_path_ + " has " + std::to_string(identity.links) +
                                                 " hard links; compaction would split them");
  std::string real_path;
  ISAM_RETURN_IF_ERROR(data_->RealPath(&real_path));
  const std::string tmp_path = CompactTempPath(real_path);
  RemoveCompactLeftover(env_, data_.get());
  // A sync point first, while a failure still leaves the table whole: a
  // failed sync then disables its writes and it goes on answering reads,
  // where the same failure in the close before the swap would leave it
  // without a data file.
  ISAM_RETURN_IF_ERROR(data_->Sync());
  // The new file keeps the table's pairing id: the index, rebuilt below,
  // pairs with it as before, and a crash before the rebuild leaves a pair
  // that the next open recognises and rebuilds.
  DataFileOptions dopt = options_.data;
  dopt.sync_points = DataFileOptions::SyncPoints::kOwner;  // one sync at the end is enough
  dopt.private_file = true;  // given the old file's identity before a record goes in
  std::unique_ptr<DataFile> fresh;
  ISAM_RETURN_IF_ERROR(
      DataFile::Create(env_, tmp_path, schema_, data_->pairing_id(), dopt, &fresh));
  Status st = fresh->SetOwnerAndMode(identity);
  if (!st.ok()) {
    fresh.reset();
    env_->Remove(tmp_path).IgnoreError();
    return Status::Error(st.code(),
                         "the compacted " + data_path_ +
                             " could not keep the owner, group and mode: " + st.context());
  }
  const uint64_t total = slots + 4 * uint64_t{live.size()};
  uint64_t copied = 0;
  Progress(slots, total);
  for (const LiveRecord& r : live) {
    if (++copied % kProgressEvery == 0) Progress(slots + copied, total);
    const uint8_t* image;
    uint32_t id;
    st = data_->Read(r.slot, &image, &id);
    if (!st.ok()) break;
    uint32_t rid = r.record_id;
    uint64_t slot;
    st = fresh->Append(image, &rid, &slot);
    if (!st.ok()) break;
  }
  if (st.ok()) {
    fresh->RaiseNextRecordId(uint64_t{data_->last_record_id()} + 1);
    st = fresh->Close();
  }
  fresh.reset();
  if (!st.ok()) {
    env_->Remove(tmp_path).IgnoreError();
    return st;
  }
  // Swap the files.  From the rename on, the old data file is gone; the
  // index is rebuilt over the new one (and would be at the next open too).
  // The index goes not clean on disk first: a crash after the rename must
  // not leave a clean index whose mark counts more slots than the new file
  // holds, which an open takes for a data file that lost slots.
  st = index_.file()->MarkDirty();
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
