// Reclamation: a compaction of an open table cut into slices, so that the
// host goes on writing between them.  The data file is a log, so the prefix
// of it that stood when the reclamation began never changes: its live
// records are found (a slice of the scan at a time) and copied into the
// compaction file (compact_files.h) in record-number order, and then the
// slots the host appended since are caught up from the tail in log order,
// newest winning as in any log, until what is left is small enough for the
// swap (Table::FinishReclamation, table_reclaim.cc).  Record numbers are
// kept.  The index of the new file is built beside the index file as the
// copy goes, by replaying each slice's new slots into it, so the swap
// installs it instead of rebuilding one.
//
// What the copy holds: after the tail up to slot X of the old file is
// caught up, the new file holds, for every record the old file's slots
// [0, X) leave live, that record's newest image of them, and nothing of a
// record they leave deleted except, for one deleted after its image was
// copied, the copied image and its tombstone.  Its slots draw their
// sequence numbers from the table's counter (the group's, or the old
// file's own), so that no number is borne by a slot of both files and no
// index mark of one lies on the other's log.
//
// Ownership and lifetime: owned by its Table, which hands every call the
// old data file and the index keeper.  Single-threaded, under the
// engine's lock.  Destroying it before the swap removes both new files;
// a process killed meanwhile leaves them for the next writable open (the
// compaction file) and the next index replacement (the rebuild file) to
// take back, as for a compaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "data/data_file.h"
#include "io/env.h"
#include "table/index_keeper.h"
#include "table/live_records.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

class Reclamation {
 public:
  // Makes the compaction file of `data` (the table's data file at
  // `data_path`, opened with `options`) and the replacement index beside
  // the index file.  `counter`: the table's sequence counter (the group's),
  // or null for a data file that keeps its own numbers.
  static Status Start(Env* env, DataFile* data, const std::string& data_path,
                      const TableSchema& schema, const DataFileOptions& options,
                      IndexKeeper* keeper, uint64_t* counter, std::unique_ptr<Reclamation>* out);
  ~Reclamation();
  Reclamation(const Reclamation&) = delete;
  Reclamation& operator=(const Reclamation&) = delete;

  // How far one slice goes: until the Env's clock passes `deadline_micros`
  // (looked at every few slots) or after `slots` slots, whichever comes
  // first; and at most `write_pages` of the replacement index's changed
  // pages written ahead of the swap's checkpoint.
  struct Budget {
    uint64_t deadline_micros = ~uint64_t{0};
    uint64_t slots = ~uint64_t{0};
    size_t write_pages = 0;
  };
  // One slice of the work, ending at the budget or once the slots of the
  // old file left to catch up are at most `tail_left` (*caught_up then).
  // The new slots are replayed into the replacement index before it
  // returns.  A slot of the old file that does not check out fails it
  // (ISAM_CORRUPT: a salvage and a compaction take such a file).
  Status Slice(DataFile* data, IndexKeeper* keeper, const Budget& budget, uint64_t tail_left,
               bool* caught_up);

  // The newest slot in the new file of a record it holds live (for the
  // current record, kept across the swap); false for any other number.
  bool NewSlotOf(uint32_t record_id, uint64_t* slot) const;

  // Once caught up with every slot of the old file: the new file takes the
  // old one's next record number and is synced and closed, to be opened
  // again under the table's name by the swap.
  Status Seal(DataFile* data);
  const std::string& real_path() const { return real_path_; }
  const std::string& tmp_path() const { return tmp_path_; }
  // The replacement index, for the swap to checkpoint and install.
  std::unique_ptr<IndexFile> TakeIndex() { return std::move(index_); }
  // The new file was renamed over the old one: nothing is removed on
  // destruction any more.
  void Swapped() { tmp_path_.clear(); }
  // For a copy inherited across fork: lets go of both files without
  // removing them (they are the parent's).
  void Abandon();

 private:
  Reclamation(Env* env, uint64_t* counter) : env_(env), counter_(counter) {}

  enum class Phase : uint8_t {
    kMark,  // finding each record's newest slot in the prefix
    kCopy,  // copying the prefix's live records, in record-number order
    kTail,  // catching up the slots appended since, in log order
  };
  // The new file's next slot numbers come after the table's counter, and
  // the counter after them (around each batch of appends).
  void BeforeAppends(DataFile* data);
  void AfterAppends(DataFile* data);
  // Whether the slice is over after `seen` slots.
  bool SliceOver(const Budget& budget, uint64_t seen) const;
  Status MarkSome(DataFile* data, const Budget& budget);
  Status CopySome(DataFile* data, const Budget& budget);
  Status CatchUpSome(DataFile* data, const Budget& budget, uint64_t tail_left, bool* caught_up);
  // Appends one slot of the old file's tail: record `id`'s image, or its
  // tombstone when image is null.
  Status CopyTailSlot(uint32_t id, const uint8_t* image);

  Env* env_;
  uint64_t* counter_;
  std::string real_path_;
  std::string tmp_path_;
  std::unique_ptr<DataFile> fresh_;
  std::unique_ptr<IndexFile> index_;
  Phase phase_ = Phase::kMark;
  uint64_t prefix_end_ = 0;  // the old file's slots when the reclamation began
  uint64_t mark_next_ = 0;   // next slot of the prefix to look at (kMark)
  uint64_t copy_next_ = 1;   // next record number to copy (kCopy)
  uint64_t tail_next_ = 0;   // next slot of the old file to catch up (kTail)
  uint64_t replayed_ = 0;    // slots of the new file in the replacement index
  // Per record number: its newest slot in the prefix (kMark, kCopy), then
  // in the new file (kCopy, kTail); NewestSlots::kNone for none (the
  // tombstone bit is set only in the prefix's).
  NewestSlots newest_;
};

}  // namespace isam
