// Table lifecycle: create, open (with recovery), close.
#include <cstring>

#include "table/compact_files.h"
#include "table/sync_group.h"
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
  ISAM_RETURN_IF_ERROR(
      DataFile::Create(env, data_path, schema, pairing, t->GroupDataOptions(false), &t->data_));
  Status st = t->index_.Create(pairing);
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
  ISAM_RETURN_IF_ERROR(OpenOnce(env, data_path, index_path, schema, options, out));
  if (!options.read_only || (*out)->live()) return Status::OK();
  // A writer that opened while this view was built may have cut or
  // written what the view was built from: built again, live.
  bool writer = false;
  uint64_t pid = 0;
  ISAM_RETURN_IF_ERROR((*out)->data_->ProbeWriter(&writer, &pid));
  if (!writer) return Status::OK();
  out->reset();
  return OpenOnce(env, data_path, index_path, schema, options, out);
}

Status Table::OpenOnce(Env* env, const std::string& data_path, const std::string& index_path,
                       const TableSchema& schema, const TableOptions& options,
                       std::unique_ptr<Table>* out) {
  if (options.repair && options.read_only)
    return Status::Error(ISAM_BAD_ARGUMENT, "a table cannot be repaired read-only");
  if (!env->Exists(data_path)) return env->Missing(data_path);
  // Only a repair makes a missing index, and only over a data file that
  // opens as one.
  const bool create_index = options.repair && !env->Exists(index_path);
  if (!create_index && !env->Exists(index_path)) return env->Missing(index_path);
  std::unique_ptr<Table> t(new Table(env, data_path, index_path, schema, options));
  if (options.read_only) ISAM_RETURN_IF_ERROR(t->view_.Open());
  DataFileOptions dopt = t->GroupDataOptions(false);
  // The index is opened and judged once the data file's log is known and
  // before the data file writes anything, so a table refused for damage is
  // left exactly as it was.
  Status index_open;
  dopt.before_write = [&](const uint8_t* pairing, uint64_t slots, uint64_t last_sequence) {
    return t->index_.OpenAndJudge(create_index, pairing, DataMark{slots, last_sequence},
                                  &index_open);
  };
  ISAM_RETURN_IF_ERROR(DataFile::Open(env, data_path, schema, dopt, &t->data_));
  t->recovered_ = t->data_->recovered();
  if (!options.read_only) RemoveCompactLeftover(env, t->data_.get());
  ISAM_RETURN_IF_ERROR(options.read_only ? t->LevelReader(index_open) : t->LevelAtOpen(index_open));
  *out = std::move(t);
  return Status::OK();
}

Status Table::LevelAtOpen(const Status& opened) {
  const IndexKeeper::Standing standing{opened.ok() ? IndexKeeper::Standing::kOpened
                                                   : IndexKeeper::Standing::kUnknown};
  bool was_level = false;
  Status st = index_.Level(data_.get(), standing, &was_level);
  if (!was_level) recovered_ = true;
  if (!st.ok()) broken_ = st;
  return st;
}

Status Table::RebuildIndex() {
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  ISAM_RETURN_IF_ERROR(ResolveGroup());
  reclaim_.reset();  // its index is made under the same rebuild name
  ForgetPosition();
  if (index_.in_memory()) {
    Status st = index_.RebuildOnDisk(data_.get());
    if (st.ok()) broken_ = Status::OK();
    return st;
  }
  // Broken until the rebuild completes: the trees are partial meanwhile,
  // and Close must not mark them clean.
  const Status before = broken_;
  broken_ = Status::Corrupt(index_path_ + ": index rebuild did not complete");
  // No room for the index file: the table goes on with an index in
  // memory, and the failure is still reported.  A rebuild that failed
  // beside the index in use leaves that one serving, as it was.
  Status in_use;
  bool kept = false;
  Status st = index_.RebuildIndex(data_.get(), &in_use, &kept);
  broken_ = kept ? before : in_use;
  return st;
}

Status Table::Salvage(const UnusableSlotFn& unusable) {
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  ISAM_RETURN_IF_ERROR(ResolveGroup());
  reclaim_.reset();
  ForgetPosition();
  const Status before = broken_;
  broken_ = Status::Corrupt(index_path_ + ": index salvage did not complete");
  uint64_t left_out = 0;
  bool kept = false;
  Status st = index_.Replace(
      data_.get(),
      [&](uint64_t slot, const std::string& message) {
        ++left_out;
        if (unusable) unusable(slot, message);
      },
      nullptr, &kept);
  // A salvage that failed beside the index in use leaves that one serving.
  broken_ = kept ? before : st;
  if (!st.ok()) return st;
  if (left_out > 0)
    return Status::Corrupt(data_path_ + ": " + std::to_string(left_out) +
                           " slot(s) left out; every other record kept");
  return Status::OK();
}

Status Table::Close() {
  reclaim_.reset();  // a reclamation not swapped yet leaves nothing
  Status first;
  // A table still recovering from its old group is closed as it was found:
  // its held slots, header and unclean index stay for the recovery that
  // the host asks for once the tables of that group are open together
  // (isam_recover).  Recovering it
  // here, with only the tables still open, could cut it (and record the
  // cut for the others) below writes that a sync point made durable.
  const bool recovering = data_ && data_->recovering();
  if (options_.group != nullptr) {
    if (!options_.read_only && data_ && index_.file() && !recovering) {
      // The close takes a sync point of the whole group.
      Status st = options_.group->SyncPoint();
      if (!st.ok() && !st.is(ISAM_WRITE_DISABLED)) first = st;
    }
    // Whatever state it is in, the group must not keep the table.
    options_.group->Remove(this);
  }
  if (!data_ || !index_.file() || options_.read_only) {
    data_.reset();
    index_.Release();
    view_.Release();
    return first;
  }
  const DataMark mark{data_->slot_count(), data_->last_sequence()};
  Status st = data_->Close();
  if (!st.ok() && first.ok()) first = st;
  if (first.ok() && broken_.ok() && !recovering) {
    st = index_.file()->Close(mark);
    if (!st.ok()) first = st;
  } else {
    // Leave the index marked dirty: the next open rebuilds it.
    index_.file()->Flush().IgnoreError();
  }
  data_.reset();
  index_.Release();
  return first;
}

}  // namespace isam
