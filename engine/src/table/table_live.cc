// Table: a read-only open's anchor on the index file, and a live view
// moving forward (the group's alignment and refresh: sync_group.h).
#include <cstring>

#include "table/table.h"

namespace isam {

Status Table::LevelReader(Status index_open) {
  bool lost = false;
  ISAM_RETURN_IF_ERROR(index_.AnchorAtOpen(data_.get(), ReaderAnchor::Pid(), &index_open, &lost));
  snapshot_micros_ = env_->NowMicros();
  // A checkpoint whose slot could not be held is not read: rebuilt.
  Status st = LevelAtOpen(lost ? Status::Error(ISAM_CORRUPT, {}) : index_open);
  if (!st.ok()) return st;
  return anchor_.OwnIndex(!index_.reads_checkpoint());
}

Status Table::DataFileReplaced(bool* replaced) {
  *replaced = false;
  std::unique_ptr<File> at_path;
  // Nothing at the path (a rename under way) is no replacement yet.
  if (!env_->Open(data_path_, OpenMode::kExistingReadOnly, &at_path).ok()) return Status::OK();
  FileStat now, open;
  ISAM_RETURN_IF_ERROR(at_path->Stat(&now));
  ISAM_RETURN_IF_ERROR(data_->Stat(&open));
  *replaced =
      now.inode != 0 && open.inode != 0 && (now.inode != open.inode || now.device != open.device);
  return Status::OK();
}

Status Table::ReopenReader(uint64_t cut) {
  ForgetPosition();
  index_.Forget();
  data_.reset();
  Status st = anchor_.Open(env_, index_path_);
  DataFileOptions dopt = GroupDataOptions(false);
  dopt.live_cut = cut;
  Status index_open;
  dopt.before_write = [&](const uint8_t* pairing, uint64_t slots, uint64_t last_sequence) {
    return index_.OpenAndJudge(false, pairing, DataMark{slots, last_sequence}, &index_open);
  };
  if (st.ok()) st = DataFile::Open(env_, data_path_, schema_, dopt, &data_);
  if (st.ok()) st = LevelReader(index_open);
  broken_ = st;
  return st;
}

Status Table::ReaderStale(bool* stale) {
  *stale = false;
  if (!read_only() || data_ == nullptr || !broken_.ok()) return Status::OK();
  bool writer = false;
  uint64_t pid = 0;
  ISAM_RETURN_IF_ERROR(data_->ProbeWriter(&writer, &pid));
  uint64_t cut = 0;
  uint8_t group[kGroupIdLength];
  ISAM_RETURN_IF_ERROR(data_->ReadCut(&cut, group));
  *stale =
      writer != live() || std::memcmp(group, data_->opened_group().group_id, kGroupIdLength) != 0;
  return Status::OK();
}

Status Table::FollowTo(uint64_t cut, bool reanchor) {
  if (!live() || !broken_.ok()) return broken_;
  if (reanchor) {
    bool replaced = false;
    ISAM_RETURN_IF_ERROR(DataFileReplaced(&replaced));
    if (replaced) return ReopenReader(cut);
  }
  const uint64_t from = data_->slot_count();
  const uint64_t from_cut = data_->view_cut();
  Status st = data_->ExtendView(cut);
  bool moved = false;
  if (st.ok() && reanchor) st = index_.Reanchor(data_.get(), ReaderAnchor::Pid(), from, &moved);
  if (st.ok() && !moved && data_->slot_count() != from)
    st = index_.Follow(data_.get(), from, ReaderAnchor::Pid());
  if (st.ok()) st = anchor_.OwnIndex(!index_.reads_checkpoint());
  if (!st.ok()) {
    broken_ = st;
    return st;
  }
  // A refresh fixes S anew even when no sync point came since.
  if (reanchor || data_->view_cut() != from_cut) snapshot_micros_ = env_->NowMicros();
  return Status::OK();
}

Status Table::LiveInfo(isam_table_info* info) const {
  if (!live()) return Status::OK();
  info->live_writer = 1;
  bool writer = false;
  uint64_t pid = 0;
  ISAM_RETURN_IF_ERROR(data_->ProbeWriter(&writer, &pid));
  info->live_writer = writer ? 1 : 0;
  info->writer_pid = pid;
  uint32_t readers = 0;
  ISAM_RETURN_IF_ERROR(anchor_.CountReaders(&readers));
  // This open itself, unless its checkpoint's slot was among those found.
  info->readers = readers + (anchor_.holds_own_slot() ? 1 : 0);
  info->snapshot_sequence = data_->view_cut();
  ISAM_RETURN_IF_ERROR(data_->CountPastView(&info->slots_behind));
  const uint64_t now = env_->NowMicros();
  info->micros_behind =
      info->slots_behind == 0 || now < snapshot_micros_ ? 0 : now - snapshot_micros_;
  return Status::OK();
}

}  // namespace isam
