// Compaction: rewrite the data file with only each record's newest image,
// record numbers kept, then rebuild the index over the new file.  The new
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
#include "table/table.h"

namespace isam {

Status Table::Compact() {
  ISAM_RETURN_IF_ERROR(CheckWritable());
  std::vector<LiveRecord> live;
  ISAM_RETURN_IF_ERROR(CollectLiveRecords(data_.get(), &live));

  FileStat identity;
  ISAM_RETURN_IF_ERROR(data_->Stat(&identity));
  if (identity.links > 1)
    return Status::Error(ISAM_ACCESS_DENIED, data_path_ + " has " + std::to_string(identity.links) +
                                                 " hard links; compaction would split them");
  std::string real_path;
  ISAM_RETURN_IF_ERROR(data_->RealPath(&real_path));
  const std::string tmp_path = CompactTempPath(real_path);
  RemoveCompactLeftover(env_, data_.get());
  // The new file keeps the table's pairing id: the index, rebuilt below,
  // pairs with it as before, and a crash before the rebuild leaves a pair
  // that the next open recognises and rebuilds.
  DataFileOptions dopt = options_.data;
  dopt.sync_every_writes = 0xffffffffu;  // one sync at the end is enough
  dopt.sync_every_micros = ~0ull;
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
  // index is rebuilt over the new one (and would be at the next open too,
  // since its data mark no longer matches).
  ISAM_RETURN_IF_ERROR(data_->Close());
  data_.reset();
  current_ = {};
  st = env_->Rename(tmp_path, real_path);
  if (st.ok()) st = env_->SyncDirectoryOf(real_path);
  Status reopen = DataFile::Open(env_, data_path_, schema_, options_.data, &data_);
  if (!reopen.ok()) {
    broken_ = reopen;
    return reopen;
  }
  if (!st.ok()) return st;
  ISAM_RETURN_IF_ERROR(index_->Reset(data_->schema(), data_->pairing_id()));
  return Rebuild();
}

}  // namespace isam
