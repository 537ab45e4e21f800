// Table: where the table meets its reader view (reader_view.h): the
// anchor levelled at open, the reopen of a stale view, and the live view
// moved forward, a failure leaving the table broken.
#include "table/table.h"

namespace isam {

Status Table::LevelReader(Status index_open) {
  ISAM_RETURN_IF_ERROR(view_.Anchor(data_.get(), &index_open));
  Status st = LevelAtOpen(index_open);
  if (!st.ok()) return st;
  return view_.Settle();
}

Status Table::ReopenReader(uint64_t cut) {
  ForgetPosition();
  index_.Forget();
  if (data_ != nullptr) RememberGroups(data_->opened_group());
  data_.reset();
  Status st = view_.Open();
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
  return view_.Stale(data_.get(), stale);
}

Status Table::FollowTo(uint64_t cut, bool reanchor) {
  if (!live() || !broken_.ok()) return broken_;
  // A file replaced since (a compaction) is never moved forward: the host
  // writes on in the new one, so the old one holds no slot of a later cut.
  bool replaced = false;
  ISAM_RETURN_IF_ERROR(view_.Replaced(data_.get(), &replaced));
  if (replaced) return ReopenReader(cut);
  Status st = view_.Follow(data_.get(), cut, reanchor);
  if (!st.ok()) broken_ = st;
  return st;
}

}  // namespace isam
