// ReaderView: a read-only open's anchor on the index file, and a live view
// moving forward (the group's alignment and refresh: sync_group.h).
#include "table/reader_view.h"

#include <cstring>
#include <memory>

namespace isam {

Status ReaderView::Anchor(DataFile* data, Status* index_open) {
  bool lost = false;
  ISAM_RETURN_IF_ERROR(index_.AnchorAtOpen(data, ReaderAnchor::Pid(), index_open, &lost));
  snapshot_micros_ = env_->NowMicros();
  // A checkpoint whose slot could not be held is not read: rebuilt.
  if (lost) *index_open = Status::Error(ISAM_CORRUPT, {});
  return Status::OK();
}

Status ReaderView::Replaced(DataFile* data, bool* replaced) const {
  *replaced = false;
  std::unique_ptr<File> at_path;
  // Nothing at the path (a rename under way) is no replacement yet.
  if (!env_->Open(data_path_, OpenMode::kExistingReadOnly, &at_path).ok()) return Status::OK();
  FileStat now, open;
  ISAM_RETURN_IF_ERROR(at_path->Stat(&now));
  ISAM_RETURN_IF_ERROR(data->Stat(&open));
  *replaced =
      now.inode != 0 && open.inode != 0 && (now.inode != open.inode || now.device != open.device);
  return Status::OK();
}

Status ReaderView::Stale(DataFile* data, bool* stale) const {
  *stale = false;
  bool writer = false;
  uint64_t pid = 0;
  ISAM_RETURN_IF_ERROR(data->ProbeWriter(&writer, &pid));
  uint64_t cut = 0;
  uint8_t group[kGroupIdLength];
  ISAM_RETURN_IF_ERROR(data->ReadCut(&cut, group));
  *stale = writer != data->live() ||
           std::memcmp(group, data->opened_group().group_id, kGroupIdLength) != 0;
  // A view with no writer is never moved forward, so it never meets a
  // replaced file the way a live one does (FollowTo).  Opened at the name
  // just before a host's compaction renamed the new file over it, and
  // probed just after the host closed the old one, it shows neither a
  // writer nor another group, yet the old file lacks every write made
  // after the copy: it is opened again at the name.
  if (!*stale && !data->live()) return Replaced(data, stale);
  return Status::OK();
}

Status ReaderView::Follow(DataFile* data, uint64_t cut, bool reanchor) {
  const uint64_t from = data->slot_count();
  const uint64_t from_cut = data->view_cut();
  Status st = data->ExtendView(cut);
  bool moved = false;
  if (st.ok() && reanchor) st = index_.Reanchor(data, ReaderAnchor::Pid(), from, &moved);
  if (st.ok() && !moved && data->slot_count() != from)
    st = index_.Follow(data, from, ReaderAnchor::Pid());
  if (st.ok()) st = Settle();
  if (!st.ok()) return st;
  // A refresh fixes S anew even when no sync point came since.
  if (reanchor || data->view_cut() != from_cut) snapshot_micros_ = env_->NowMicros();
  return Status::OK();
}

Status ReaderView::Info(DataFile* data, isam_table_info* info) const {
  info->live_writer = 1;
  bool writer = false;
  uint64_t pid = 0;
  ISAM_RETURN_IF_ERROR(data->ProbeWriter(&writer, &pid));
  info->live_writer = writer ? 1 : 0;
  info->writer_pid = pid;
  uint32_t readers = 0;
  ISAM_RETURN_IF_ERROR(anchor_.CountReaders(&readers));
  // This open itself, unless its checkpoint's slot was among those found.
  info->readers = readers + (anchor_.holds_own_slot() ? 1 : 0);
  info->snapshot_sequence = data->view_cut();
  ISAM_RETURN_IF_ERROR(data->CountPastView(&info->slots_behind));
  const uint64_t now = env_->NowMicros();
  info->micros_behind =
      info->slots_behind == 0 || now < snapshot_micros_ ? 0 : now - snapshot_micros_;
  return Status::OK();
}

}  // namespace isam
