// Compaction: rewrite the data file with only each record's newest image,
// record numbers kept, then rebuild the index over the new file.  The new
// file is complete and synced before it replaces the old one by rename, so
// a crash at any point leaves one whole data file.
#include "table/live_records.h"
#include "table/table.h"

namespace isam {

Status Table::Compact() {
  ISAM_RETURN_IF_ERROR(CheckWritable());
  // The records a salvage keeps: slots that do not check out are dropped
  // here, as are the records a salvage left out.  Only once the index
  // agrees (a salvage ran), so that compaction never drops a record the
  // index still serves.
  std::vector<LiveRecord> live;
  uint64_t unusable = 0;
  ISAM_RETURN_IF_ERROR(
      CollectLiveRecords(data_.get(), &live, [&](uint64_t, const std::string&) { ++unusable; }));
  if (unusable > 0 && !schema_.keys.empty() && index_->tree(0)->entry_count() != live.size())
    return Status::Corrupt(
        data_path_ + ": " + std::to_string(unusable) +
        " slot(s) do not check out and the index was not salvaged; repair first");

  const std::string tmp_path = data_path_ + ".compact";
  if (env_->Exists(tmp_path)) ISAM_RETURN_IF_ERROR(env_->Remove(tmp_path));
  // The new file keeps the table's pairing id: the index, rebuilt below,
  // pairs with it as before, and a crash before the rebuild leaves a pair
  // that the next open recognises and rebuilds.
  DataFileOptions dopt = options_.data;
  dopt.sync_every_writes = 0xffffffffu;  // one sync at the end is enough
  dopt.sync_every_micros = ~0ull;
  std::unique_ptr<DataFile> fresh;
  ISAM_RETURN_IF_ERROR(DataFile::Create(env_, tmp_path, schema_, data_->pairing_id(), dopt, &fresh));
  Status st;
  for (const LiveRecord& r : live) {
    const uint8_t* image;
    uint32_t id;
    st = data_->Read(r.slot, &image, &id);
    if (!st.ok()) break;
    uint32_t rid = r.record_id;
    uint64_t slot;
    st = fresh->Append(image, &rid, &slot);
    if (!st.ok()) break;
  }
  if (st.ok()) st = fresh->Close();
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
  st = index_->MarkDirty();
  if (!st.ok()) {
    env_->Remove(tmp_path).IgnoreError();
    return st;
  }
  ISAM_RETURN_IF_ERROR(data_->Close());
  data_.reset();
  current_ = {};
  const Status renamed = env_->Rename(tmp_path, data_path_);
  st = renamed.ok() ? env_->SyncDirectoryOf(data_path_) : renamed;
  Status reopen = DataFile::Open(env_, data_path_, schema_, options_.data, &data_);
  if (!reopen.ok()) {
    broken_ = reopen;
    return reopen;
  }
  // Not renamed: the old data file is still in place and the index matches
  // it.  Renamed: the index must be rebuilt even if the directory sync
  // failed, or the table would serve slots of the old file.
  if (!renamed.ok()) return renamed;
  broken_ = Status::Corrupt(index_path_ + ": index rebuild after compaction did not complete");
  Status rs = index_->Reset(data_->schema(), data_->pairing_id());
  if (rs.ok()) rs = Rebuild();
  broken_ = rs;
  return st.ok() ? rs : st;
}

}  // namespace isam
