// CheckpointPacer: when a table's index takes a checkpoint after the sync
// group's sync points.  A checkpoint's mark is the data file's slot count
// and last sequence number right after a sync point made every slot of the
// table durable, so it never passes what the group's G (and the table's
// own header) vouch for, and the cut back to G after a machine crash never
// leaves the index ahead of its data.
//
// Pacing: so that checkpoints take a small share of a busy writer's time,
// one comes no sooner than 30 times the last one's length after it, unless
// the table took no write for a quarter of a second since a sync point
// (idle), or the tail (the slots the data file holds past the last
// checkpoint's mark) reached `tail_slots`: then the first sync point that
// finds it so takes one at once, whatever the pause.  The tail bound is
// what bounds the replay of an open after a kill and of a reader's open
// beside a live writer: at most the bound plus the slots added between
// two sync points (and during the checkpoint that ends the tail).  An
// idle table's checkpoint writes its changed pages in slices first.
// Inside a write the index is between two states, so a checkpoint due
// then waits for the write's end, which the table reports with EndWrite.
//
// Ownership and lifetime: owned by its Table, which hands each call the
// files to checkpoint only when a checkpoint may be taken (the index on
// the disk, the table not broken, every slot of it durable; Table::
// CheckpointAllowed).  Single-threaded, under the engine's lock.
//
// Terms (group, checkpoint, mark, G): see docs/glossary.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "btree/index_file.h"
#include "data/data_file.h"
#include "io/env.h"

namespace isam {

class CheckpointPacer {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};

  // `env` (its clock) must outlive the pacer.  `tail_slots` >= 1.
  CheckpointPacer(Env* env, size_t slice_pages, uint64_t tail_slots)
      : env_(env), slice_pages_(slice_pages), tail_slots_(tail_slots) {}

  // After a sync point that completed, or when a checkpoint put off comes
  // due, for an index changed since its last checkpoint: takes the
  // checkpoint now, or puts it off (returning when it is due, Env clock,
  // kNone when the next sync point decides), or, inside a write, leaves it
  // for EndWrite.  An idle table's checkpoint also trims the data file's
  // reservation, so that a close finds nothing to change but the headers.
  uint64_t AfterSync(IndexFile* index, DataFile* data);

  // A write (add, rewrite, delete) begins; EndWrite says whether a
  // checkpoint came due inside it, which the caller then takes (Take) if
  // one may still be taken.
  void BeginWrite() { in_write_ = true; }
  bool EndWrite() {
    in_write_ = false;
    const bool due = due_;
    due_ = false;
    return due;
  }

  // Takes a checkpoint now.  One that fails leaves the last one whole; the
  // index goes on and the next sync point tries again.
  void Take(IndexFile* index, DataFile* data);

 private:
  // Whether the data file holds at least tail_slots_ slots past the mark of
  // the index's last checkpoint (all of them when it names none).
  bool TailPastBound(const IndexFile& index, const DataFile& data) const;

  Env* env_;
  size_t slice_pages_;
  uint64_t tail_slots_;
  bool in_write_ = false;
  bool due_ = false;                     // asked for inside the write in progress
  uint64_t next_checkpoint_micros_ = 0;  // Env clock: no checkpoint before
  // The slot count a sync point last found while a checkpoint was put off,
  // and when it first found it (Env clock): the table is idle since.
  uint64_t idle_slots_ = ~uint64_t{0};
  uint64_t idle_since_micros_ = 0;
};

}  // namespace isam
