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
  if (options.repair && options.read_only)
    return Status::Error(ISAM_BAD_ARGUMENT, "a table cannot be repaired read-only");
  if (!env->Exists(data_path)) return env->Missing(data_path);
  // Only a repair makes a missing index, and only over a data file that
  // opens as one.
  const bool create_index = options.repair && !env->Exists(index_path);
  if (!create_index && !env->Exists(index_path)) return env->Missing(index_path);
  std::unique_ptr<Table> t(new Table(env, data_path, index_path, schema, options));
  DataFileOptions dopt = t->GroupDataOptions(false);
  // The index is opened and judged once the data file's log is known and
  // before the data file writes anything, so a table refused for damage is
  // left exactly as it was.
  Status index_open;
  dopt.before_write = [&](const uint8_t* pairing, uint64_t slots, uint64_t last_sequence) {
    if (create_index) {
      // Made empty and dirty, then rebuilt below like any index that does
      // not match its data file.  Its owner and mode are set through the
      // new file itself before it takes the name, so nothing put at the
      // name meanwhile is given away.
      std::unique_ptr<File> data;
      FileStat owner;
      ISAM_RETURN_IF_ERROR(env->Open(data_path, OpenMode::kExistingReadOnly, &data));
      ISAM_RETURN_IF_ERROR(data->Stat(&owner));
      std::unique_ptr<IndexFile> made;
      ISAM_RETURN_IF_ERROR(
          IndexFile::Recreate(env, index_path, schema, pairing, options.index, &made, &owner));
    }
    IndexFileOptions iopt = options.index;
    iopt.read_only = options.read_only;
    index_open = IndexFile::Open(env, index_path, iopt, &t->index_, pairing);
    return t->JudgeIndex(index_open, pairing, DataMark{slots, last_sequence});
  };
  ISAM_RETURN_IF_ERROR(DataFile::Open(env, data_path, schema, dopt, &t->data_));
  t->recovered_ = t->data_->recovered();
  if (!options.read_only) RemoveCompactLeftover(env, t->data_.get());
  ISAM_RETURN_IF_ERROR(t->OpenIndex(index_open));
  *out = std::move(t);
  return Status::OK();
}

bool Table::IndexMatchesData() const {
  return index_->clean() && index_->has_checkpoint() && index_->schema() == data_->schema() &&
         std::memcmp(index_->pairing_id(), data_->pairing_id(), kPairingIdLength) == 0 &&
         index_->mark() == DataMark{data_->slot_count(), data_->last_sequence()};
}

Status Table::JudgeIndex(const Status& opened, const uint8_t* pairing, const DataMark& log) {
  if (opened.is(ISAM_LOCKED) || opened.is(ISAM_ACCESS_DENIED) || opened.is(ISAM_FILE_NOT_FOUND) ||
      opened.is(ISAM_NO_MEMORY) || opened.is(ISAM_BAD_VERSION) ||
      opened.is(ISAM_NOT_REGULAR_FILE) || opened.is(ISAM_NOT_PAIRED)) {
    return opened;
  }
  if (!opened.ok()) return Status::OK();  // damaged: rebuilt by OpenIndex
  // A readable index made for another data file: one of the two files was
  // swapped for a file of another table.  Rebuilding would serve the
  // foreign data file's records as this table's, so refuse.  (Pairing ids
  // never change for a table: compaction keeps its id.)
  if (std::memcmp(index_->pairing_id(), pairing, kPairingIdLength) != 0)
    return Status::Error(ISAM_NOT_PAIRED, data_path_ + " and " + index_path_);
  // A clean index vouches for the slots it was closed over: the data file
  // only ever grows past that mark (compaction marks the index not clean
  // before it swaps the data file).  Fewer slots, or as many ending in
  // another sequence number, mean the data file lost acknowledged slots;
  // rebuilding would throw that evidence away and call the rest sound.
  if (index_->clean()) {
    const DataMark m = index_->mark();
    if (m.slot_count > log.slot_count ||
        (m.slot_count == log.slot_count && m.last_sequence != log.last_sequence)) {
      return Status::Corrupt(
          data_path_ + " holds " + std::to_string(log.slot_count) + " slots (last sequence " +
          std::to_string(log.last_sequence) + ") but " + index_path_ + " was closed clean over " +
          std::to_string(m.slot_count) + " (last sequence " + std::to_string(m.last_sequence) +
          "): the data file lost acknowledged slots");
    }
  }
  return Status::OK();
}

Status Table::OpenIndex(const Status& opened) {
  if (opened.ok() && IndexMatchesData()) return Status::OK();
  if (opened.is(ISAM_CORRUPT)) index_damage_ = opened.ToString();
  if (opened.ok()) index_older_format_ = index_->older_format();
  // A checkpoint of this log: only the slots after its mark are applied.
  // A read-only open applies them to pages it keeps in memory, never
  // written, up to a bound past which the scratch rebuild below is taken.
  if (opened.ok() && CanReplay()) {
    recovered_ = true;
    Status replayed;
    if (options_.read_only) replayed = index_->HoldChangesInMemory(kReadOnlyReplayPages);
    if (replayed.ok()) replayed = ReplayTail(index_->mark().slot_count);
    if (replayed.ok()) return Status::OK();
  }

  // The index is damaged, was not closed cleanly or is out of date:
  // rebuild it from the data file.
  IndexFileOptions iopt = options_.index;
  iopt.read_only = options_.read_only;
  Status made;
  if (options_.read_only) {
    // Leave the file as it is; build a private index instead.
    index_.reset();
    made = IndexFile::CreateTemporary(env_, index_path_, data_->schema(), data_->pairing_id(), iopt,
                                      &index_);
  } else {
    made = FreshIndex();
  }
  recovered_ = true;
  // A repair open salvages; what it leaves out is reported by the salvage
  // the repair runs next.
  UnusableSlotFn unusable;
  if (options_.repair) unusable = [](uint64_t, const std::string&) {};
  if (made.ok()) made = Rebuild(unusable);
  // No room on the disk (or no scratch file at all): the index goes to memory.
  if (NoRoomForIndex(made) || (options_.read_only && index_ == nullptr))
    made = RebuildInMemory(unusable);
  if (!made.ok()) broken_ = made;
  return made;
}

Status Table::FreshIndex(Status* name_sync) {
  if (options_.read_only || index_in_memory_)
    return index_->Reset(data_->schema(), data_->pairing_id());
  FileStat owner;
  ISAM_RETURN_IF_ERROR(data_->Stat(&owner));
  IndexFileOptions iopt = options_.index;
  iopt.read_only = false;
  // An index file that opened as this table's is replaced where it really
  // is, so a catalogue kept behind symbolic links stays so; any other is
  // replaced at the name, a link there included.
  std::string real;
  if (index_ != nullptr && !index_->RealPath(&real).ok()) real = index_path_;
  // Until the new file is in place the old one stays open, so a failure
  // leaves index_ as it was (and the caller marks the table broken).
  std::unique_ptr<IndexFile> fresh;
  ISAM_RETURN_IF_ERROR(IndexFile::Recreate(env_, index_path_, data_->schema(), data_->pairing_id(),
                                           iopt, &fresh, &owner, real, name_sync));
  index_ = std::move(fresh);
  return Status::OK();
}

Status Table::RebuildIndex() {
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  ISAM_RETURN_IF_ERROR(ResolveGroup());
  current_ = {};
  if (index_in_memory_) return RebuildOnDisk();
  // Broken until the rebuild completes: the trees are partial meanwhile,
  // and Close must not mark them clean.
  broken_ = Status::Corrupt(index_path_ + ": index rebuild did not complete");
  Status st = FreshIndex();
  if (st.ok()) st = Rebuild();
  // No room for the index file: the table goes on with an index in
  // memory, and the failure is still reported.
  broken_ = st.ok() || (NoRoomForIndex(st) && RebuildInMemory().ok()) ? Status::OK() : st;
  return st;
}

Status Table::Salvage(const UnusableSlotFn& unusable) {
  if (options_.read_only) return Status::Error(ISAM_ACCESS_DENIED, "table opened read-only");
  ISAM_RETURN_IF_ERROR(ResolveGroup());
  current_ = {};
  broken_ = Status::Corrupt(index_path_ + ": index salvage did not complete");
  uint64_t left_out = 0;
  Status st = FreshIndex();
  if (st.ok()) {
    st = Rebuild([&](uint64_t slot, const std::string& message) {
      ++left_out;
      if (unusable) unusable(slot, message);
    });
  }
  broken_ = st;
  if (!st.ok()) return st;
  if (left_out > 0)
    return Status::Corrupt(data_path_ + ": " + std::to_string(left_out) +
                           " slot(s) left out; every other record kept");
  return Status::OK();
}

Status Table::Close() {
  Status first;
  // A table still recovering from its old group is closed as it was found:
  // its held slots, header and unclean index stay for the recovery that
  // the host asks for once the tables of that group are open together
  // (isam_recover).  Recovering it
  // here, with only the tables still open, could cut it (and record the
  // cut for the others) below writes that a sync point made durable.
  const bool recovering = data_ && data_->recovering();
  if (options_.group != nullptr) {
    if (!options_.read_only && data_ && index_ && !recovering) {
      // The close takes a sync point of the whole group.
      Status st = options_.group->SyncPoint();
      if (!st.ok() && !st.is(ISAM_WRITE_DISABLED)) first = st;
    }
    // Whatever state it is in, the group must not keep the table.
    options_.group->Remove(this);
  }
  if (!data_ || !index_ || options_.read_only) {
    data_.reset();
    index_.reset();
    return first;
  }
  const DataMark mark{data_->slot_count(), data_->last_sequence()};
  Status st = data_->Close();
  if (!st.ok() && first.ok()) first = st;
  if (first.ok() && broken_.ok() && !recovering) {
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
