// IndexKeeper: the index of a reader beside a writer: the checkpoint it
// holds (its reader slot), the index following the live view forward, and
// the move to a newer checkpoint at a refresh.
#include <algorithm>
#include <utility>
#include <vector>

#include "btree/index_header.h"
#include "table/index_keeper.h"

namespace isam {

namespace {

// Opens of the index file while the writer keeps moving to new checkpoints
// before the slot of the one read is held; past it the open rebuilds.
constexpr int kAnchorAttempts = 5;

}  // namespace

Status IndexKeeper::AnchorAtOpen(DataFile* data, uint64_t pid, Status* opened, bool* lost) {
  *lost = false;
  for (int attempt = 0; attempt < kAnchorAttempts; ++attempt) {
    // A header the live writer was writing as it was read does not check
    // out: read it again rather than take the file for damaged.
    if (data->live() && opened->is(ISAM_CORRUPT) && attempt + 1 < kAnchorAttempts) {
      damage_.clear();
      ISAM_RETURN_IF_ERROR(OpenAndJudge(
          false, data->pairing_id(), DataMark{data->slot_count(), data->last_sequence()}, opened));
      continue;
    }
    if (!opened->ok() || file_ == nullptr || !file_->has_checkpoint()) return Status::OK();
    const DataMark m = file_->mark();
    if (data->live() && m.last_sequence > data->view_cut()) {
      uint64_t cut = 0;
      uint8_t group[kGroupIdLength];
      ISAM_RETURN_IF_ERROR(data->ReadCut(&cut, group));
      ISAM_RETURN_IF_ERROR(data->ExtendView(std::max(cut, m.last_sequence)));
    }
    bool still = false;
    ISAM_RETURN_IF_ERROR(file_->AnchorReader(pid, &still));
    if (still) return Status::OK();
    // The writer wrote a newer checkpoint meanwhile: read that one.
    ISAM_RETURN_IF_ERROR(OpenAndJudge(false, data->pairing_id(),
                                      DataMark{data->slot_count(), data->last_sequence()}, opened));
  }
  *lost = true;
  return Status::OK();
}

Status IndexKeeper::Follow(DataFile* data, uint64_t from, uint64_t pid) {
  Status st;
  if (reads_checkpoint() && !holding_) {
    st = file_->HoldChangesInMemory(kReadOnlyReplayPages);
    holding_ = st.ok();
  }
  if (st.ok()) st = ReplayTail(data, from);
  if (st.ok()) return st;
  // Out of held pages, or the replay failed: a newer checkpoint starts with
  // none held and replays only from its mark, far cheaper than a rebuild of
  // the whole log.  The index in use is no longer level, so a move that
  // does not happen leaves the rebuild below.
  bool moved = false;
  if (Reanchor(data, pid, 0, &moved).ok() && moved) return Status::OK();
  // Else an index of its own.
  Status on_disk;
  return RebuildFallingBack(data, {}, &on_disk);
}

bool IndexKeeper::HeaderNamesNewer(uint64_t least_mark) const {
  std::unique_ptr<File> f;
  if (!env_->Open(index_path_, OpenMode::kExistingReadOnly, &f).ok()) return false;
  std::vector<uint8_t> page(kIndexPageSize);
  size_t got = 0;
  // A header that does not read or decode (one the writer is writing) is
  // left to the open to judge.
  if (!f->Read(0, page.data(), page.size(), &got).ok() || got != page.size()) return true;
  IndexHeader h;
  if (!IndexHeader::Decode(page.data(), index_path_, &h).ok()) return true;
  if (h.checkpoint == 0) return false;
  if (reads_checkpoint() && h.checkpoint <= file_->checkpoint()) return false;
  return h.mark.slot_count >= least_mark;
}

Status IndexKeeper::Reanchor(DataFile* data, uint64_t pid, uint64_t least_mark, bool* moved) {
  *moved = false;
  if (in_memory_ || file_ == nullptr || !HeaderNamesNewer(least_mark)) return Status::OK();
  IndexFileOptions iopt = options_.index;
  iopt.read_only = true;
  std::unique_ptr<IndexFile> next;
  // An index file that cannot be read now is no newer checkpoint.
  if (!IndexFile::Open(env_, index_path_, iopt, &next, data->pairing_id()).ok())
    return Status::OK();
  if (!MarkOnLog(next.get(), data) || next->mark().slot_count < least_mark) return Status::OK();
  if (reads_checkpoint() && next->checkpoint() <= file_->checkpoint()) return Status::OK();
  bool still = false;
  ISAM_RETURN_IF_ERROR(next->AnchorReader(pid, &still));
  if (!still) return Status::OK();
  ISAM_RETURN_IF_ERROR(next->HoldChangesInMemory(kReadOnlyReplayPages));
  std::swap(file_, next);
  const Status replayed = ReplayTail(data, file_->mark().slot_count);
  if (!replayed.ok()) {
    std::swap(file_, next);  // the index read so far stays in use
    return Status::OK();
  }
  own_index_ = false;
  holding_ = true;
  *moved = true;
  return Status::OK();
}

}  // namespace isam
