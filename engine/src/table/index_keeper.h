// IndexKeeper: a table's index (one B+tree per key) and the forms it takes:
// the index file, a scratch file of a read-only open, or an index in memory
// when the disk has no room for it.  It judges the index file at open,
// brings the index level with the data file's log (replay or rebuild) and
// rebuilds or salvages it on demand.
//
// Ownership and lifetime: owned by its Table, which also owns the schema
// and the options the keeper refers to, and the data file each call is
// handed (the data file is replaced by a compaction, so the keeper keeps
// no pointer to it).  Single-threaded, under the engine's lock; a rebuild
// runs worker threads of its own (rebuild.cc) and joins them.
//
// Invariants:
//  1. file() is the index in use; null only before the open, after a
//     failure to make a new index, or once the table is closed.
//  2. in_memory(): file() is in memory and the index file, if any, is held
//     in disk_ for its lock, never closed clean; the next open or
//     RebuildIndex that has the room rebuilds the file.
//  3. After a call that returns OK the trees hold exactly the log's
//     records (Table's invariant 1).  After any other status they may not:
//     the caller marks the table broken.  None of these calls touches the
//     table's current record or cursors; the caller forgets them.
//
// Terms (checkpoint, mark): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "data/data_file.h"
#include "io/env.h"
#include "table/live_records.h"
#include "table/stage_progress.h"
#include "table/table_options.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

class IndexKeeper {
 public:
  // `schema`, `options` and `progress` must outlive the keeper.
  IndexKeeper(Env* env, std::string data_path, std::string index_path, const TableSchema& schema,
              const TableOptions& options, const StageProgress& progress);
  ~IndexKeeper();
  IndexKeeper(const IndexKeeper&) = delete;
  IndexKeeper& operator=(const IndexKeeper&) = delete;

  IndexFile* file() const { return file_.get(); }
  BTree* tree(size_t k) const { return file_->tree(k); }
  bool in_memory() const { return in_memory_; }
  bool rebuilt() const { return rebuilt_; }
  bool older_format() const { return older_format_; }
  // Why the index file did not check out at open (header undecodable, file
  // cut short), as opposed to merely not closed cleanly or out of date;
  // empty when it did.
  const std::string& damage() const { return damage_; }

  // Creates a new, empty index file for a new table (IndexFile::Create).
  Status Create(const uint8_t* pairing);
  // Opens the index file (a repair that found none makes it first, empty)
  // from inside DataFile::Open, before the data file writes anything, and
  // judges it against the log (`pairing`, `log`): the failures no rebuild
  // can cure, an index of another table (ISAM_NOT_PAIRED) and a clean mark
  // the log falls short of (ISAM_CORRUPT) fail the open and leave both
  // files as they were.  *opened gets how the file's own open went; a
  // damaged index passes, to be rebuilt by Level.
  Status OpenAndJudge(bool create, const uint8_t* pairing, const DataMark& log, Status* opened);

  // What is known of the index against the log before Level.
  struct Standing {
    enum Kind {
      kOpened,    // the index file just opened: its own mark says
      kInStepTo,  // it matched the log up to `slots`
      kUnknown,   // nothing: damaged, or out of step after a failure
    } kind;
    uint64_t slots = 0;
  };
  // Brings the index level with the data file's log: nothing when it is
  // already, a replay of the slots past where it stands when that pays,
  // or else (or when the replay fails) a rebuild into a fresh index: a new
  // index file, a read-only open's scratch file, or the index in memory
  // reset.  A rebuild that finds no room on the disk (or a read-only open
  // that can make no scratch file) rebuilds in memory.  A repair open
  // salvages in the rebuild, leaving out the slots that do not check out.
  // The status is that of the index now in use; *was_level, if given,
  // whether the index matched the log as it was.
  Status Level(DataFile* data, Standing standing, bool* was_level = nullptr);

  // Rebuilds every key from the log into a fresh index (never the file
  // written in place), falling back to memory as Level does.  Not for an
  // index in memory (RebuildOnDisk).  Returns the rebuild on the disk's
  // status; *in_use gets that of the index now in use.
  // *kept (when given): the rebuild failed beside this data file's
  // checkpointed index, which still serves as it was (*in_use is OK).
  Status RebuildIndex(DataFile* data, Status* in_use, bool* kept = nullptr);
  // RebuildIndex for an index kept in memory: rebuilds a new index file
  // and uses it from then on; on failure the index in memory stays in use,
  // untouched.
  Status RebuildOnDisk(DataFile* data);
  // Rebuilds every key into a fresh index over the records a salvage keeps
  // (`unusable`, if set: each slot left out; empty: a slot that does not
  // check out fails it); no fallback to memory.  `name_sync` as for
  // IndexFile::Recreate.  This data file's checkpointed index is replaced
  // only once the new one is built; a failure then leaves it in use as it
  // was and sets *kept (when given).
  Status Replace(DataFile* data, const UnusableSlotFn& unusable, Status* name_sync = nullptr,
                 bool* kept = nullptr);

  // A reclamation (reclamation.h) builds the index of the data file that is
  // to replace this one beside the index file, a slice at a time.
  // MakeReplacement makes that index (empty, under the index file's
  // rebuild name, as MakeBeside); ReplayInto applies slots [first, end of
  // log) of `data` to it as a replay does (ReplayTail); Adopt installs it
  // under the index file's name and serves from it (`name_sync` as for
  // IndexFile::Install).  A failed install leaves the index in use as it
  // was (and the replacement goes).  Not for an index in memory.
  Status MakeReplacement(DataFile* data, std::unique_ptr<IndexFile>* out) {
    return MakeBeside(data, out);
  }
  Status ReplayInto(IndexFile* index, DataFile* data, uint64_t first) {
    return ReplayTail(index, data, first);
  }
  Status Adopt(std::unique_ptr<IndexFile> index, Status* name_sync);

  // Lets go of the index in use (a close, an abandon); writes nothing.
  void Release() { file_.reset(); }
  // Release, and forgets how the index came to be, for an open afresh
  // (a live reader's reopen of files its writer replaced).
  void Forget() {
    file_.reset();
    disk_.reset();
    in_memory_ = rebuilt_ = older_format_ = own_index_ = holding_ = false;
    damage_.clear();
  }

  // Readers beside a writer (index_live.cc; docs/durability.md).
  // Whether the index in use is a checkpoint of the index file, as opposed
  // to one of a read-only open's own (a scratch file or memory).
  bool reads_checkpoint() const { return file_ != nullptr && !own_index_; }
  // For a read-only open, after OpenAndJudge: holds the reader slot of
  // the checkpoint the index file names (IndexFile::AnchorReader), opening
  // the file again while the writer moves on meanwhile.  A live view is
  // first moved up to the checkpoint's mark when that lies past it (the
  // writer took the checkpoint after a sync point made the mark durable).
  // *lost: the writer kept moving on before a checkpoint's slot was held,
  // so no checkpoint may be read; Level must rebuild.
  Status AnchorAtOpen(DataFile* data, uint64_t pid, Status* opened, bool* lost);
  // After a live view grew from `from` slots: the index follows, replayed
  // into held pages (or into the index of its own).  When that fails (the
  // held pages run out) a newer checkpoint, if the file names one, is
  // read instead (Reanchor, whatever its mark); failing that, the index is
  // rebuilt into a scratch file.
  Status Follow(DataFile* data, uint64_t from, uint64_t pid);
  // At a refresh: when the index file names a newer checkpoint than the
  // one read, whose mark lies on the view and at or past `least_mark`,
  // reads that one instead (its slot held first, the old one dropped with
  // the old file), replayed up to the view's end.  A refresh passes the
  // view's end before it grew, so that moving costs no more replay than
  // following would.  *moved tells whether it did; when it did not, the
  // index in use is as it was.
  Status Reanchor(DataFile* data, uint64_t pid, uint64_t least_mark, bool* moved);

 private:
  // Whether the index file's header, read on its own (one page), names a
  // checkpoint Reanchor would move to: newer than the one read, its mark at
  // or past `least_mark` (or a header that does not decode now, for the
  // open to judge).  A refresh that finds the same checkpoint so costs no
  // open of the file, whose free list takes tens of milliseconds to load
  // at 10^7 records.
  bool HeaderNamesNewer(uint64_t least_mark) const;
  // Whether `index` names a checkpoint and is this data file's (its
  // pairing id) for this schema: what every other judgement starts from.
  static bool CheckpointOf(const IndexFile& index, const DataFile& data);
  // Whether the index file is the clean, checkpointed index of this log.
  bool Matches(const DataFile& data) const;
  // Whether the index file names a checkpoint of this data file whose mark
  // lies on the log (its slot count within it, its last sequence number
  // that of the slot before it) and replaying from it pays.
  bool CanReplay(DataFile* data) const;
  // Whether `index` names a checkpoint of this data file whose mark lies
  // on the log (its slot count within it, its last sequence number that of
  // the slot before it).
  static bool MarkOnLog(IndexFile* index, DataFile* data);
  // Whether replaying slots [first, end) costs less than a rebuild.
  static bool ReplayPays(uint64_t first, uint64_t end);
  // The most index pages a read-only open's replay makes (and keeps in
  // memory, 4 KiB each) before it gives up for a rebuild into a scratch
  // file; half the index cache's frames if that is less.
  static constexpr uint64_t kReadOnlyReplayPages = 32768;
  // Applies slots [first, slot_count) to the index as a replay in log
  // order would: a slot's previous image (its back distance) loses its key
  // values, a new image gains its own (batched and sorted by key:
  // replay_batch.h).  Any failure means the index no longer matches and
  // must be rebuilt (index_replay.cc).
  Status ReplayTail(DataFile* data, uint64_t first) { return ReplayTail(file_.get(), data, first); }
  // The same, into `index`.
  Status ReplayTail(IndexFile* index, DataFile* data, uint64_t first);
  // Reset, rebuild, fall back to memory: the rebuild of Level and of
  // RebuildIndex.  Returns the status of the index now in use; *on_disk
  // gets the rebuild's before any fallback.  A caller whose index in use is
  // level with the log passes `kept_in_use`: a rebuild that failed beside
  // it (RebuildReplacing) then leaves it serving, and sets *kept_in_use.
  Status RebuildFallingBack(DataFile* data, const UnusableSlotFn& unusable, Status* on_disk,
                            bool* kept_in_use = nullptr);
  // FreshIndex and Rebuild, except for an index file that is this data
  // file's checkpoint: that one stays under its name while the new index
  // is built beside it (IndexFile::CreateBeside) and is replaced only once
  // the build succeeded, so a failed rebuild leaves it in use as it was.
  // *kept (when given): the rebuild failed and the index in use before it
  // still serves, as it was.
  Status RebuildReplacing(DataFile* data, const UnusableSlotFn& unusable,
                          Status* name_sync = nullptr, bool* kept = nullptr);
  // Starts the index afresh before a Rebuild: the index file is replaced by
  // a new, empty one beside it (IndexFile::Recreate, the data file's owner
  // and mode), never cut back and written in place; a scratch index (a
  // read-only open's, or one in memory) is reset.  `name_sync` as for
  // IndexFile::Recreate.
  Status FreshIndex(DataFile* data, Status* name_sync = nullptr);
  // The new, empty index file of FreshIndex and RebuildReplacing, made
  // beside the one it is to replace (IndexFile::CreateBeside: the data
  // file's owner and mode, at the index's real path) and not yet installed.
  Status MakeBeside(DataFile* data, std::unique_ptr<IndexFile>* out);
  // Bulk-loads every key of a freshly reset index (rebuild.cc).  With
  // `unusable`, the records are chosen as a salvage does; without, a slot
  // that does not check out fails it.
  Status Rebuild(DataFile* data, const UnusableSlotFn& unusable = {});
  Status NewestSlots(DataFile* data, std::vector<uint64_t>* newest);
  // Rebuilds the index in memory after the rebuild into a file ran out of
  // space; the index file, if open, is kept in disk_ (index_in_memory.cc).
  Status RebuildInMemory(DataFile* data, const UnusableSlotFn& unusable);
  // True for the failures that mean the disk has no room for the index.
  static bool NoRoomForIndex(const Status& st);

  Env* env_;
  std::string data_path_;
  std::string index_path_;
  const TableSchema& schema_;
  const TableOptions& options_;
  const StageProgress& progress_;
  std::unique_ptr<IndexFile> file_;
  std::unique_ptr<IndexFile> disk_;
  bool in_memory_ = false;
  bool rebuilt_ = false;
  bool older_format_ = false;
  // A read-only open reads an index of its own (rebuilt), not a checkpoint.
  bool own_index_ = false;
  // The checkpoint read holds its changes in memory (HoldChangesInMemory).
  bool holding_ = false;
  std::string damage_;
  // Per key: the two values a replay builds from a slot's images, sized
  // once.
  std::vector<std::vector<uint8_t>> old_values_;
  std::vector<std::vector<uint8_t>> new_values_;
};

}  // namespace isam
