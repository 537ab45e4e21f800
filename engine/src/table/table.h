// Table: one open table, its data file (the log of record images) and its
// index file (one B+tree per key), with the current record and the set of
// each key.  This is where the engine's record semantics live; the C
// boundary (api/) only resolves numbers and converts statuses.
//
// Index entries map each key's full value (segments, plus the record
// number big-endian for a key with duplicates) to the data file slot of
// the record's newest image.
//
// Invariants:
//  1. Every live record (live_records.h: a number with an image that
//     checks out) has exactly one entry in every key, pointing at its
//     newest slot, whose image holds that key's value, and every entry is
//     such a one.  A number below next_record_id may have no entry: a
//     salvage left that record out.
//  2. No unique key holds the same value twice.
//  3. The current record, when set and the table not broken, names a
//     record and its newest slot, or, once deleted, the record's last
//     image (which stays in the log until compaction, which clears the
//     current record).
// Verify() checks 1 and 2 against the files; 3 is asserted in debug builds
// after every operation that sets the current record (CurrentRecordHolds).
//
// Writes are ordered so that a failure leaves nothing visible: an add or
// rewrite first checks every unique key (for an add with one unique key,
// that key's insert is the check), then enters the new key values
// (pointing at the slot the image is about to get), then appends the image
// (the commit point), then drops what the image replaced.  A failure
// before the append undoes the entries; a failure after it marks the table
// broken (every later call fails) because its index no longer matches its
// data; the next open rebuilds the index.
//
// The table is made of four parts, each with its own header: the index
// keeper (index_keeper.h: the index in its forms, its judgement at open,
// replay, rebuild and salvage), the checkpoint pacer (checkpoint_pacer.h),
// a read-only open's reader view (reader_view.h: its anchor and live view)
// and, here, the records, the current record and the cursors.  The sync
// group sees the table as a GroupMember (group_member.h); the writing of
// a compaction's new file is in compact_files.h.
//
// Terms (group, checkpoint, mark, cut, held): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "data/data_file.h"
#include "io/env.h"
#include "isam.h"
#include "table/checkpoint_pacer.h"
#include "table/group_member.h"
#include "table/index_keeper.h"
#include "table/live_records.h"
#include "table/reader_view.h"
#include "table/reclamation.h"
#include "table/stage_progress.h"
#include "table/table_options.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

class Table final : public GroupMember {
 public:
  // Creates both files (ISAM_FILE_EXISTS, touching nothing, if either
  // exists) and opens the new table.
  static Status Create(Env* env, const std::string& data_path, const std::string& index_path,
                       const TableSchema& schema, const TableOptions& options,
                       std::unique_ptr<Table>* out);

  // Opens both files, checks the schema, recovers the data file's tail and
  // rebuilds the index when it was not closed cleanly or does not match
  // the data file.
  //
  // A full disk does not stop an open.  A read-only open rebuilds into a
  // scratch file, and in memory when no scratch file can be made or
  // written.  A writable open whose rebuild in place runs out of space
  // rebuilds in memory too and leaves the index file as it is, not clean
  // (and locked): the table answers reads and accepts writes, the index
  // file is rebuilt by the next open (or RebuildIndex) that has the room.
  static Status Open(Env* env, const std::string& data_path, const std::string& index_path,
                     const TableSchema& schema, const TableOptions& options,
                     std::unique_ptr<Table>* out);

  ~Table();

  const TableSchema& schema() const { return schema_; }
  size_t key_count() const { return schema_.keys.size(); }
  const std::string& data_path() const { return data_path_; }
  // The sync group's view of the table (group_member.h).
  bool read_only() const override { return options_.read_only; }
  DataFile* data() const override { return data_.get(); }
  const DataFileOptions& data_options() const override { return options_.data; }
  Status TakeInRecovered(uint64_t limit) override;
  uint64_t AfterGroupSync() override;
  // Readers beside a writer (table_live.cc; docs/durability.md).  A
  // read-only open whose data file has a writer in another process is
  // live: it shows the view of DataFile's Live view, with the index level
  // with it.
  Status FollowTo(uint64_t cut, bool reanchor) override;
  Status ReaderStale(bool* stale) override;
  Status ReopenStale() override {
    return ReopenReader(data_ == nullptr ? 0 : data_->last_sequence());
  }

  // Record operations.  `record` is schema().record_length bytes.
  Status Add(const uint8_t* record);
  Status Rewrite(const uint8_t* record);
  // Deletes the current record (table_delete.cc): a tombstone in the data
  // file, then every key entry of the record goes.  The record stays
  // current as a position only: Next and NextInSet go on to the record
  // that followed it, while Rewrite and a second Delete find no current
  // record (ISAM_NO_CURRENT) until the next read.
  Status Delete();

  // Key operations on key k (0-based).  Each reads into `record` and makes
  // the record current on success; ISAM_NO_RECORD leaves it as it was.
  Status Equal(size_t k, const uint8_t* key, uint8_t* record);
  Status GreaterOrEqual(size_t k, const uint8_t* key, uint8_t* record);
  Status First(size_t k, uint8_t* record);
  Status Next(size_t k, uint8_t* record);
  Status FirstInSet(size_t k, const uint8_t* key, size_t significant, uint8_t* record);
  Status NextInSet(size_t k, uint8_t* record);
  // The bytes of a record a read hands out: `length` bytes from `offset`,
  // to the start of the caller's buffer.  Every check of a whole read is
  // made all the same (the slot's checksum, the entry against the image);
  // only the copy, and the memory it would touch, is smaller.
  struct Part {
    size_t offset;
    size_t length;
  };
  // Whether [offset, offset + length) is a non-empty part of the record;
  // ISAM_BAD_ARGUMENT otherwise.  *part gets it.
  Status CheckPart(int64_t offset, int64_t length, Part* part) const;
  // FirstInSet and NextInSet handing out only `part` (CheckPart) of each
  // record into `out`; the current record and the set are as for those.
  Status FirstInSetPart(size_t k, const uint8_t* key, size_t significant, const Part& part,
                        uint8_t* out);
  Status NextInSetPart(size_t k, const Part& part, uint8_t* out);
  // The first entry of key k at or after (strictly after, if
  // strictly_greater) key: its value, schema().keys[k].length bytes, into
  // key_out.  Reads only the index; the current record, the set and the
  // cursor of every key stay as they were.
  Status NextKey(size_t k, const uint8_t* key, bool strictly_greater, uint8_t* key_out);

  // Maintenance.
  Status Sync();
  Status Verify(const std::function<void(const std::string& file, uint64_t location,
                                         const std::string& message)>& report);
  // Rebuilds every key from the data file.  A failure leaves the table
  // broken, so the index is never closed clean over partial trees.  An
  // index kept in memory goes back to the index file (ISAM_DISK_FULL, and
  // the index stays in memory, while the disk has no room for it).
  Status RebuildIndex();
  // Rebuilds every key over the records CollectLiveRecords keeps when
  // salvaging, calling `unusable` for each slot it could not use; the bad
  // slots stay in the data file until compaction.  OK when every slot was
  // usable; ISAM_CORRUPT when some were left out but the index now covers
  // every usable record (the table is usable); any other status when the
  // rebuild failed, which leaves the table broken.
  Status Salvage(const UnusableSlotFn& unusable);
  Status Compact();
  // Reclamation: a compaction in slices, while the host goes on writing
  // between them (reclamation.h, table_reclaim.cc).  ReclaimSlice starts
  // one if none runs and does a slice of it; once the tail left to catch
  // up is small, the same call finishes it with the swap: the new data
  // file renamed over the old one and the index built beside it installed,
  // as a compaction leaves them.  The current record and the sets stay
  // (the record at its new slot), so a host's walk goes on across a swap;
  // the swap waits while the current record is one just deleted, whose
  // last image the new file lacks.  *finished once swapped.  A failure
  // drops the reclamation (its files removed), leaves the table as it
  // was, and no new one starts until the data file has grown by a quarter
  // (ReclaimDue).  Reclaim runs one to its end in one call (the position
  // forgotten if the swap would wait for it).  Neither is for a table
  // opened read-only, broken, without keys, or with its index in memory
  // (ISAM_BAD_ARGUMENT for the last two, a compaction takes those).
  Status ReclaimSlice(const Reclamation::Budget& budget, bool* finished);
  Status Reclaim();
  bool reclaiming() const { return reclaim_ != nullptr; }
  // Whether a reclamation should start: the table writable and idle of
  // any, its dead slots (slots less records) at least `dead_percent` of
  // its slots and `floor_bytes` bytes.
  bool ReclaimDue(uint32_t dead_percent, uint64_t floor_bytes) const;
  // The table's figures.  A table left without its data file or its index
  // (a compaction whose reopen failed, an index that could not be made)
  // has none: its stored failure, with *info zeroed.
  [[nodiscard]] Status Info(isam_table_info* info) const;

  // Progress of Verify, RebuildIndex, Salvage and Compact (isam.h,
  // isam_set_progress; stage_progress.h).  Empty: none.
  using ProgressFn = StageProgress::Fn;
  void SetProgress(ProgressFn fn) { progress_.fn = std::move(fn); }
  static constexpr uint64_t kProgressEvery = StageProgress::kEvery;

  // Syncs and closes both files, marking them clean.  Returns the first
  // failure; the table is closed either way.
  Status Close();

  // Lets go of the table without a write, sync, cut or flag of either file:
  // for a copy inherited across fork, whose files the parent still uses
  // (table_abandon.cc).  The table is closed afterwards.
  void Abandon();

 private:
  Table(Env* env, std::string data_path, std::string index_path, TableSchema schema,
        TableOptions options);

  // Whether `entry` (a key k value) is exactly the value the image of
  // record `id` has in key k, compared in place, without building it.
  bool EntryMatches(size_t k, const uint8_t* image, uint32_t id, const uint8_t* entry) const;
  // Walks: asks for `part` of the record the entry after the cursor's
  // names, so that its memory misses (and TLB walks) overlap the delivery
  // of this one instead of starting at the next call.  Not for the slot
  // right after this one: the hardware fetches a run of slots ahead by
  // itself, and asking again only cost time (a set walk over records
  // added together ran slower; docs/benchmarks.md, "Figures behind
  // constants of the code").
  void FetchAhead(const BTree::Cursor& c, const Part& part) const {
    if (c.has_following && c.following != c.value + 1)
      data_->Prefetch(c.following, part.offset, part.length);
  }
  // Reading: delivers the entry the cursor of key k stands on, the whole
  // record or `part` of it.
  Status Deliver(size_t k, const BTree::Cursor& c, uint8_t* record) {
    return Deliver(k, c, Part{0, schema_.record_length}, record);
  }
  Status Deliver(size_t k, const BTree::Cursor& c, const Part& part, uint8_t* out);
  Status CheckWritable() const;
  // CheckWritable, after the recovery of the table's old group if it is
  // still recovering.
  Status PrepareWrite();
  // Brings the index just opened (`opened`: how its file's open went)
  // level with the log; a failure leaves the table broken.
  Status LevelAtOpen(const Status& opened);
  // One open; Open repeats it once for a read-only open that a writer
  // came beside meanwhile, so that it is built live.
  static Status OpenOnce(Env* env, const std::string& data_path, const std::string& index_path,
                         const TableSchema& schema, const TableOptions& options,
                         std::unique_ptr<Table>* out);
  // A read-only open's anchor (table_live.cc): the reader slot of the
  // checkpoint it reads, or of an index of its own, then the index level
  // with the view.
  Status LevelReader(Status index_open);
  // Opens both files again at the path, live at `cut` (or as a closed
  // table's read-only open, when the writer is gone).
  Status ReopenReader(uint64_t cut);
  // The data file's options for an open in this table's group.
  DataFileOptions GroupDataOptions(bool member);
  // After a write's append: the group's sync point if one is due; on
  // failure the append is taken back.
  Status AfterAppend();
  // The writes proper (table_write.cc, table_delete.cc); Add, Rewrite and
  // Delete wrap each between the pacer's BeginWrite and EndWrite.
  Status AddRecord(const uint8_t* record);
  Status RewriteRecord(const uint8_t* record);
  Status DeleteRecord();
  // A reclamation's start, and its swap once caught up but for a short
  // tail (which the swap catches up itself).
  Status StartReclamation();
  Status FinishReclamation();
  // One slice of the reclamation in progress (Reclamation::Slice), a
  // refused allocation in it turned into ISAM_NO_MEMORY.
  Status RunReclaimSlice(const Reclamation::Budget& budget, uint64_t tail_left, bool* caught_up);
  // Drops the reclamation in progress after `why` failed it.
  Status DropReclamation(Status why);
  // After each write while a reclamation runs: a few slots of its work, so
  // that a writer faster than the slices between its calls cannot keep the
  // tail from shrinking (each write appends one slot, this catches up
  // several).  A failure drops the reclamation, never the write.
  void KeepUpReclamation();
  // The end of a write whose result is `st`: a checkpoint that came due
  // inside it is taken now, when the index matches the log again.
  Status EndWrite(Status st);
  // Whether the index may take a checkpoint: on the disk, the table
  // writable and not broken, every slot of it durable.
  bool CheckpointAllowed() const;
  // The recovery of the table's old group, when it awaits one: before a
  // write, a rebuild or a salvage.
  Status ResolveGroup();
  // After the index was replaced or replayed: no current record, no
  // cursor on it, no set.
  void ForgetPosition();
  // The current record's value in key k, built into keys_[k].entry_value.
  Status CurrentKey(size_t k, const uint8_t** key);
  // Moves key k's cursor past the current record.
  Status StepPastCurrent(size_t k);
  // Invariant 3, for assert() in debug builds: false only when the current
  // record's slot is not that record's or not the slot key 1's entry for
  // its value points at.  A read failure in the check counts as holding.
  bool CurrentRecordHolds();

  void Progress(uint64_t done, uint64_t total) const { progress_.Report(done, total); }

  Env* env_;
  std::string data_path_;
  std::string index_path_;
  TableSchema schema_;
  TableOptions options_;
  StageProgress progress_;
  std::unique_ptr<DataFile> data_;
  // Declared after the schema, the options and the progress it refers to.
  IndexKeeper index_;
  CheckpointPacer pacer_;
  // A read-only open's anchor and live view (reader_view.h).
  ReaderView view_;
  // The reclamation in progress, if any, and the slot count below which
  // none starts again after one failed.
  std::unique_ptr<Reclamation> reclaim_;
  uint64_t reclaim_retry_slots_ = 0;
  bool recovered_ = false;
  // Set when a failure left the index out of step with the data file.
  Status broken_;

  struct Current {
    bool valid = false;
    uint32_t record_id = 0;
    uint64_t slot = 0;
    // The record was deleted: slot is its last image, a position for the
    // walks, and no longer a record to rewrite or delete.
    bool deleted = false;
  };
  Current current_;

  // Per key: a cursor (standing on the current record when the last read
  // went through this key), the set started by FirstInSet, and two values
  // of the key's full length, sized once so no operation allocates.
  struct KeyState {
    BTree::Cursor cursor;
    bool cursor_on_current = false;
    bool set_active = false;
    std::vector<uint8_t> set_prefix;
    // The value whose entry an operation enters, replaces or seeks: an
    // add's new value (kept for the undo), a rewrite's old value, the
    // current record's value for a step past it, a set's first value.
    std::vector<uint8_t> entry_value;
    // A value built from a record image to set against another: a
    // rewrite's new value against the old.
    std::vector<uint8_t> image_value;
    BTree::Cursor probe;  // NextKey's own cursor, apart from `cursor`
    // The key's segments with those adjacent in the record merged: the
    // byte ranges a read compares its entry with, in key order.
    std::vector<SegmentSchema> runs;
  };
  std::vector<KeyState> keys_;
  // Keys in the order an add enters them: unique keys first.
  std::vector<size_t> insert_order_;
  size_t unique_keys_ = 0;
};

}  // namespace isam
