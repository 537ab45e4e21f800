// IndexKeeper: the index file's open and judgement, and the one way the
// index is brought level with the log (replay or rebuild, then memory).
#include "table/index_keeper.h"

#include <cstring>
#include <new>

namespace isam {

IndexKeeper::IndexKeeper(Env* env, std::string data_path, std::string index_path,
                         const TableSchema& schema, const TableOptions& options,
                         const StageProgress& progress)
    : env_(env),
      data_path_(std::move(data_path)),
      index_path_(std::move(index_path)),
      schema_(schema),
      options_(options),
      progress_(progress) {
  for (const KeySchema& k : schema_.keys) {
    old_values_.emplace_back(k.length);
    new_values_.emplace_back(k.length);
  }
}

IndexKeeper::~IndexKeeper() = default;

Status IndexKeeper::Create(const uint8_t* pairing) {
  return IndexFile::Create(env_, index_path_, schema_, pairing, options_.index, &file_);
}

Status IndexKeeper::OpenAndJudge(bool create, const uint8_t* pairing, const DataMark& log,
                                 Status* opened) {
  if (create) {
    // Made empty and dirty, then rebuilt by Level like any index that does
    // not match its data file.  Its owner and mode are set through the new
    // file itself before it takes the name, so nothing put at the name
    // meanwhile is given away.
    std::unique_ptr<File> data;
    FileStat owner;
    ISAM_RETURN_IF_ERROR(env_->Open(data_path_, OpenMode::kExistingReadOnly, &data));
    ISAM_RETURN_IF_ERROR(data->Stat(&owner));
    std::unique_ptr<IndexFile> made;
    ISAM_RETURN_IF_ERROR(
        IndexFile::Recreate(env_, index_path_, schema_, pairing, options_.index, &made, &owner));
  }
  IndexFileOptions iopt = options_.index;
  iopt.read_only = options_.read_only;
  *opened = IndexFile::Open(env_, index_path_, iopt, &file_, pairing);
  const Status& st = *opened;
  if (st.is(ISAM_LOCKED) || st.is(ISAM_ACCESS_DENIED) || st.is(ISAM_FILE_NOT_FOUND) ||
      st.is(ISAM_NO_MEMORY) || st.is(ISAM_BAD_VERSION) || st.is(ISAM_NOT_REGULAR_FILE) ||
      st.is(ISAM_NOT_PAIRED)) {
    return st;
  }
  if (!st.ok()) {
    // Damaged: rebuilt by Level.
    if (st.is(ISAM_CORRUPT)) damage_ = st.ToString();
    return Status::OK();
  }
  // A readable index made for another data file: one of the two files was
  // swapped for a file of another table.  Rebuilding would serve the
  // foreign data file's records as this table's, so refuse.  (Pairing ids
  // never change for a table: compaction keeps its id.)
  if (std::memcmp(file_->pairing_id(), pairing, kPairingIdLength) != 0)
    return Status::Error(ISAM_NOT_PAIRED, data_path_ + " and " + index_path_);
  // A clean index vouches for the slots it was closed over: the data file
  // only ever grows past that mark (compaction marks the index not clean
  // before it swaps the data file).  Fewer slots, or as many ending in
  // another sequence number, mean the data file lost acknowledged slots;
  // rebuilding would throw that evidence away and call the rest sound.
  if (file_->clean()) {
    const DataMark m = file_->mark();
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

bool IndexKeeper::CheckpointOf(const IndexFile& index, const DataFile& data) {
  return index.has_checkpoint() && index.schema() == data.schema() &&
         std::memcmp(index.pairing_id(), data.pairing_id(), kPairingIdLength) == 0;
}

bool IndexKeeper::Matches(const DataFile& data) const {
  return file_->clean() && CheckpointOf(*file_, data) &&
         file_->mark() == DataMark{data.slot_count(), data.last_sequence()};
}

Status IndexKeeper::Level(DataFile* data, Standing standing, bool* was_level) {
  if (was_level != nullptr) *was_level = false;
  // The one decision between nothing, a replay and a rebuild.  A replay
  // starts where the index is known to follow the log: its own checkpoint's
  // mark at open, or the slot count the caller vouches for.  A read-only
  // open applies the replay to pages it keeps in memory, never written, up
  // to a bound past which the scratch rebuild below is taken.
  bool replay = false;
  uint64_t from = 0;
  bool hold_in_memory = false;
  if (standing.kind == Standing::kOpened) {
    if (Matches(*data)) {
      if (was_level != nullptr) *was_level = true;
      return Status::OK();
    }
    older_format_ = file_->older_format();
    replay = CanReplay(data);
    from = replay ? file_->mark().slot_count : 0;
    hold_in_memory = options_.read_only;
  } else if (standing.kind == Standing::kInStepTo) {
    replay = !options_.read_only && !in_memory_ && ReplayPays(standing.slots, data->slot_count());
    from = standing.slots;
  }
  if (replay) {
    Status replayed;
    if (hold_in_memory) {
      replayed = file_->HoldChangesInMemory(kReadOnlyReplayPages);
      holding_ = replayed.ok();
    }
    if (replayed.ok()) replayed = ReplayTail(data, from);
    if (replayed.ok()) return Status::OK();
  }
  // The index is damaged, was not closed cleanly or is out of date:
  // rebuild it from the data file.  A repair open salvages; what it leaves
  // out is reported by the salvage the repair runs next.
  UnusableSlotFn unusable;
  if (options_.repair) unusable = [](uint64_t, const std::string&) {};
  Status on_disk;
  return RebuildFallingBack(data, unusable, &on_disk);
}

Status IndexKeeper::RebuildIndex(DataFile* data, Status* in_use, bool* kept) {
  Status on_disk;
  *in_use = RebuildFallingBack(data, {}, &on_disk, kept);
  return on_disk;
}

Status IndexKeeper::RebuildFallingBack(DataFile* data, const UnusableSlotFn& unusable,
                                       Status* on_disk, bool* kept_in_use) {
  if (kept_in_use != nullptr) *kept_in_use = false;
  Status made;
  // A read-only open's first rebuild makes its own index; later ones reset it.
  const bool had_own = own_index_;
  if (options_.read_only) {
    own_index_ = true;
    holding_ = false;
  }
  if (options_.read_only && !had_own && !in_memory_) {
    // The index file itself, which a read-only open leaves as it is: a
    // private index instead.
    IndexFileOptions iopt = options_.index;
    iopt.read_only = true;
    file_.reset();
    made = IndexFile::CreateTemporary(env_, index_path_, data->schema(), data->pairing_id(), iopt,
                                      &file_);
    if (made.ok()) made = Rebuild(data, unusable);
  } else {
    bool kept = false;
    made = RebuildReplacing(data, unusable, nullptr, &kept);
    *on_disk = made;
    // A caller that asks for *kept_in_use has the index in use level with
    // the log: kept, it still serves.  Any other (an open's) is not.
    if (kept && kept_in_use != nullptr) {
      *kept_in_use = true;
      return Status::OK();
    }
  }
  *on_disk = made;
  // No room on the disk (or no scratch file at all): the index goes to memory.
  if ((NoRoomForIndex(made) && !in_memory_) || (options_.read_only && file_ == nullptr))
    made = RebuildInMemory(data, unusable);
  return made;
}

Status IndexKeeper::Replace(DataFile* data, const UnusableSlotFn& unusable, Status* name_sync,
                            bool* kept) {
  return RebuildReplacing(data, unusable, name_sync, kept);
}

Status IndexKeeper::RebuildReplacing(DataFile* data, const UnusableSlotFn& unusable,
                                     Status* name_sync, bool* kept) {
  if (kept != nullptr) *kept = false;
  // An index that is not this data file's checkpoint (damaged, of the file
  // a compaction replaced, a scratch or memory index) is worth nothing to
  // keep: it is replaced first.
  if (options_.read_only || in_memory_ || file_ == nullptr || !CheckpointOf(*file_, *data)) {
    ISAM_RETURN_IF_ERROR(FreshIndex(data, name_sync));
    return Rebuild(data, unusable);
  }
  // This data file's checkpointed index stays under its name until the new
  // one is built: a rebuild that fails (no memory, an I/O error) leaves it
  // as it was, and whatever it was on the disk (clean) it stays.
  // Every failure from here leaves the old index in use, untouched.
  if (kept != nullptr) *kept = true;
  std::unique_ptr<IndexFile> old;
  ISAM_RETURN_IF_ERROR(MakeBeside(data, &old));
  std::swap(file_, old);
  Status st;
  try {
    st = Rebuild(data, unusable);
  } catch (const std::bad_alloc&) {
    st = Status::Error(ISAM_NO_MEMORY, index_path_ + ": index rebuild");
  }
  if (st.ok()) st = file_->Install(name_sync);
  if (!st.ok()) {
    // The new file goes (removed with its IndexFile); the old one serves.
    file_ = std::move(old);
    return st;
  }
  if (kept != nullptr) *kept = false;
  return Status::OK();
}

Status IndexKeeper::Adopt(std::unique_ptr<IndexFile> index, Status* name_sync) {
  ISAM_RETURN_IF_ERROR(index->Install(name_sync));
  file_ = std::move(index);
  return Status::OK();
}

Status IndexKeeper::FreshIndex(DataFile* data, Status* name_sync) {
  if (options_.read_only || in_memory_) return file_->Reset(data->schema(), data->pairing_id());
  // Until the new file is in place the old one stays open, so a failure
  // leaves file_ as it was (and the caller marks the table broken).
  std::unique_ptr<IndexFile> fresh;
  ISAM_RETURN_IF_ERROR(MakeBeside(data, &fresh));
  ISAM_RETURN_IF_ERROR(fresh->Install(name_sync));
  file_ = std::move(fresh);
  return Status::OK();
}

Status IndexKeeper::MakeBeside(DataFile* data, std::unique_ptr<IndexFile>* out) {
  FileStat owner;
  ISAM_RETURN_IF_ERROR(data->Stat(&owner));
  IndexFileOptions iopt = options_.index;
  iopt.read_only = false;
  // An index file that opened as this table's is replaced where it really
  // is, so a catalogue kept behind symbolic links stays so; any other is
  // replaced at the name, a link there included.
  std::string real;
  if (file_ != nullptr && !file_->RealPath(&real).ok()) real = index_path_;
  return IndexFile::CreateBeside(env_, index_path_, data->schema(), data->pairing_id(), iopt, out,
                                 &owner, real);
}

}  // namespace isam
