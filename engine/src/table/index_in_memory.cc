// An index kept in memory: where a table's index goes when the disk has no
// room to rebuild it, so that the table still answers reads.  The index
// file stays as the failed rebuild left it, not clean, so every open
// until one succeeds on the disk rebuilds it again.
#include "table/table.h"

namespace isam {

bool Table::NoRoomForIndex(const Status& st) {
  return st.is(ISAM_DISK_FULL) || st.is(ISAM_FILE_TOO_LARGE);
}

Status Table::RebuildInMemory(const UnusableSlotFn& unusable) {
  IndexFileOptions iopt = options_.index;
  iopt.read_only = options_.read_only;
  std::unique_ptr<IndexFile> made;
  Status st = IndexFile::CreateInMemory(env_, index_path_, data_->schema(), data_->pairing_id(),
                                        iopt, &made);
  if (!st.ok()) {
    // The index that was there stays (out of step with the data, or none
    // at all): the table is broken with this failure, which every later
    // read, write, check and close reports.
    broken_ = st;
    return st;
  }
  // The index file keeps its lock (a writable open holds it exclusively)
  // and is never closed clean from here.
  if (!options_.read_only) disk_index_ = std::move(index_);
  index_ = std::move(made);
  index_in_memory_ = true;
  return Rebuild(unusable);
}

Status Table::RebuildOnDisk() {
  // A new file replaces the one held for its lock since the index went to
  // memory (IndexFile::Recreate: never rewritten in place).
  FileStat owner;
  ISAM_RETURN_IF_ERROR(data_->Stat(&owner));
  std::string real;
  if (disk_index_ != nullptr && !disk_index_->RealPath(&real).ok()) real = index_path_;
  std::unique_ptr<IndexFile> fresh;
  ISAM_RETURN_IF_ERROR(IndexFile::Recreate(env_, index_path_, data_->schema(), data_->pairing_id(),
                                           options_.index, &fresh, &owner, real));
  disk_index_ = std::move(fresh);
  std::swap(index_, disk_index_);
  Status st = Rebuild();
  if (!st.ok()) {
    // The index in memory was not touched: it goes on serving.
    std::swap(index_, disk_index_);
    return st;
  }
  disk_index_.reset();
  index_in_memory_ = false;
  broken_ = Status::OK();
  return Status::OK();
}

}  // namespace isam
