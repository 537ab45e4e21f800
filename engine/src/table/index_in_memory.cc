// An index kept in memory: where a table's index goes when the disk has no
// room to rebuild it, so that the table still answers reads.  The index
// file stays as the failed rebuild left it: not clean, so every open until
// one succeeds on the disk rebuilds it again, or, when the rebuild was
// made beside this data file's checkpointed index, that index as it was,
// which the next open replays up to the log's end.
#include "table/index_keeper.h"

namespace isam {

bool IndexKeeper::NoRoomForIndex(const Status& st) {
  return st.is(ISAM_DISK_FULL) || st.is(ISAM_FILE_TOO_LARGE);
}

Status IndexKeeper::RebuildInMemory(DataFile* data, const UnusableSlotFn& unusable) {
  IndexFileOptions iopt = options_.index;
  iopt.read_only = options_.read_only;
  // Made before the index in use is let go: a failure leaves that index
  // (out of step with the data, or none at all), and the caller's table
  // broken with this failure, which every later read, write, check and
  // close reports.
  std::unique_ptr<IndexFile> made;
  ISAM_RETURN_IF_ERROR(IndexFile::CreateInMemory(env_, index_path_, data->schema(),
                                                 data->pairing_id(), iopt, &made));
  // The index file keeps its lock (a writable open holds it exclusively)
  // and is never closed clean from here.
  if (!options_.read_only) disk_ = std::move(file_);
  file_ = std::move(made);
  in_memory_ = true;
  return Rebuild(data, unusable);
}

Status IndexKeeper::RebuildOnDisk(DataFile* data) {
  // A new file replaces the one held for its lock since the index went to
  // memory (IndexFile::Recreate: never rewritten in place).
  FileStat owner;
  ISAM_RETURN_IF_ERROR(data->Stat(&owner));
  std::string real;
  if (disk_ != nullptr && !disk_->RealPath(&real).ok()) real = index_path_;
  std::unique_ptr<IndexFile> fresh;
  ISAM_RETURN_IF_ERROR(IndexFile::Recreate(env_, index_path_, data->schema(), data->pairing_id(),
                                           options_.index, &fresh, &owner, real));
  disk_ = std::move(fresh);
  std::swap(file_, disk_);
  Status st = Rebuild(data);
  if (!st.ok()) {
    // The index in memory was not touched: it goes on serving.
    std::swap(file_, disk_);
    return st;
  }
  disk_.reset();
  in_memory_ = false;
  return Status::OK();
}

}  // namespace isam
