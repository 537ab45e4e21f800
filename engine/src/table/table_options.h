// TableOptions: how a table is opened, shared by the table and the parts it
// is made of (the index keeper, the checkpoint pacer).
#pragma once

#include <cstddef>

#include "btree/index_file.h"
#include "data/data_file.h"

namespace isam {

class SyncGroup;

struct TableOptions {
  bool read_only = false;
  // The engine's sync group (sync_group.h): the table's sequence numbers,
  // sync points and recovery are the group's.  Null: the data file keeps
  // its own (a table used on its own, as by some tests).
  SyncGroup* group = nullptr;
  // Worker threads an index rebuild may use; 0: chosen from the machine
  // and the table's size.
  unsigned rebuild_threads = 0;
  // Open for repair: an index rebuild at open salvages (see Table::Salvage)
  // instead of failing at a bad slot, and a missing index file is created
  // (it is derived data).  Not with read_only.
  bool repair = false;
  // The checkpoint of an idle table writes its changed pages first in
  // slices of at most this many, one per call of the sync group
  // (checkpoint_pacer.h).
  size_t checkpoint_slice_pages = 2048;
  // A sync point that finds at least this many slots in the data file past
  // the mark of the index's last checkpoint takes a checkpoint whatever the
  // pacing (checkpoint_pacer.h): the bound on what an open after a kill,
  // or a reader's open beside the writer, replays.
  uint64_t checkpoint_tail_slots = uint64_t{1} << 19;
  DataFileOptions data;
  IndexFileOptions index;
};

}  // namespace isam
