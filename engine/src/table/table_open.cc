// Table lifecycle: create, open (with recovery), close.
#include <cstring>

#include "table/compact_files.h"
#include "table/table.h"
#include "util/random.h"

namespace isam {

Status Table::Create(Env* env, const std::string& data_path, const std::string& index_path,
                     const TableSchema& schema, const TableOptions& options,
                     std::unique_ptr<Table>* out) {
  if (options.read_only)
    return Status::Error(ISAM_BAD_ARGUMENT, "a table cannot be created read-only");
  // Touch nothing if either file is there.
  if (env->Exists(data_path)) return Status::Error(ISAM_FILE_EXISTS, data_path);
  if (env->Exists(index_path)) return Status::Error(ISAM_FILE_EXISTS, index_path);

  std::unique_ptr<Table> t(new Table(env, data_path, index_path, schema, options));
  uint8_t pairing[kPairingIdLength];
  RandomBytes(pairing, sizeof pairing);
  ISAM_RETURN_IF_ERROR(DataFile::Create(env, data_path, schema, pairing, options.data, &t->data_));
  Status st = IndexFile::Create(env, index_path, schema, pairing, options.index, &t->index_);
  if (!st.ok()) {
    // Only the data file is ours to take back: we just made it.
    t->data_.reset();
    env->Remove(data_path).IgnoreError();
    return st;
  }
  *out = std::move(t);
  return Status::OK();
}

Status Table::Open(Env* env, const std::string& data_path, const std::string& index_path,
                   const TableSchema& schema, const TableOptions& options,
                   std::unique_ptr<Table>* out) {
  if (!env->Exists(data_path)) return Status::Error(ISAM_FILE_NOT_FOUND, data_path);
  if (!env->Exists(index_path)) return Status::Error(ISAM_FILE_NOT_FOUND, index_path);
  std::unique_ptr<Table> t(new Table(env, data_path, index_path, schema, options));
  DataFileOptions dopt = options.data;
  dopt.read_only = options.read_only;
  ISAM_RETURN_IF_ERROR(DataFile::Open(env, data_path, schema, dopt, &t->data_));
  t->recovered_ = t->data_->recovered();
  if (!options.read_only) RemoveCompactLeftover(env, t->data_.get());
  ISAM_RETURN_IF_ERROR(t->OpenIndex());
  *out = std::move(t);
  return Status::OK();
}

bool Table::IndexMatchesData() const {
  return index_->clean() && index_->schema() == data_->schema() &&
         std::memcmp(index_->pairing_id(), data_->pairing_id(), kPairingIdLength) == 0 &&
         index_->mark() == DataMark{data_->slot_count(), data_->last_sequence()};
}

Status Table::OpenIndex() {
  IndexFileOptions iopt = options_.index;
  iopt.read_only = options_.read_only;
  Status st = IndexFile::Open(env_, index_path_, iopt, &index_);
  if (st.is(ISAM_LOCKED) || st.is(ISAM_ACCESS_DENIED) || st.is(ISAM_FILE_NOT_FOUND) ||
      st.is(ISAM_NO_MEMORY) || st.is(ISAM_BAD_VERSION) || st.is(ISAM_NOT_REGULAR_FILE)) {
    return st;
  }
  if (st.ok() && IndexMatchesData()) return Status::OK();
  // A readable index made for another data file: one of the two files was
  // swapped for a file of another table.  Rebuilding would serve the
  // foreign data file's records as this table's, so refuse.  (Pairing ids
  // never change for a table: compaction keeps its id.)
  if (st.ok() && std::memcmp(index_->pairing_id(), data_->pairing_id(), kPairingIdLength) != 0) {
    return Status::Error(ISAM_NOT_PAIRED, data_path_ + " and " + index_path_);
  }

  // The index is damaged, belongs to other data, or was not closed
  // cleanly: rebuild it from the data file.
  Status made;
  if (options_.read_only) {
    // Leave the file as it is; build a private index instead.
    index_.reset();
    made = IndexFile::CreateTemporary(env_, index_path_, data_->schema(), data_->pairing_id(), iopt,
                                      &index_);
  } else if (!st.ok()) {
    index_.reset();
    made =
        IndexFile::Recreate(env_, index_path_, data_->schema(), data_->pairing_id(), iopt, &index_);
  } else {
    made = index_->Reset(data_->schema(), data_->pairing_id());
  }
  recovered_ = true;
  if (made.ok()) made = Rebuild();
  // No room on the disk (or no scratch file at all): the index goes to memory.
  if (NoRoomForIndex(made) || (options_.read_only && index_ == nullptr)) return RebuildInMemory();
  return made;
}

Status Table::RebuildIndex() {
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  current_ = {};
  if (index_in_memory_) return RebuildOnDisk();
  Status st = index_->Reset(data_->schema(), data_->pairing_id());
  if (st.ok()) st = Rebuild();
  // No room for the index file: the table goes on with an index in
  // memory, and the failure is still reported.
  if (st.ok() || (NoRoomForIndex(st) && RebuildInMemory().ok())) broken_ = Status::OK();
  return st;
}

Status Table::Close() {
  Status first;
  if (!data_ || !index_ || options_.read_only) {
    data_.reset();
    index_.reset();
    return first;
  }
  const DataMark mark{data_->slot_count(), data_->last_sequence()};
  Status st = data_->Close();
  if (!st.ok()) first = st;
  if (first.ok() && broken_.ok()) {
    st = index_->Close(mark);
    if (!st.ok()) first = st;
  } else {
    // Leave the index marked dirty: the next open rebuilds it.
    index_->Flush().IgnoreError();
  }
  data_.reset();
  index_.reset();
  return first;
}

}  // namespace isam
