// Floors: what the catalogue's work costs with no engine at all, measured
// on the same workload beside the backends.  They bound from below what any
// backend can do on this machine:
//   add_chunkmap        one pwrite per 56-byte record (no fsync)
//   add_chunkmap_large  the same bytes in 1 MiB pwrites
//   add_metadata        one pwrite per 19,280-byte record
//   memcpy_chunkmap     a memcpy of every record image
//   sort_keys           a sort of every key-1 value with its record number
//                       (what an index rebuild must at least do)
//   read_chunkmap       binary search over the sorted keys + record copy
//   restore_walk        binary search over sorted key-2 values, copy of
//                       the afile's records, stable sort by chunkId
//   read_metadata       binary search over sorted afile ids + record copy
//   walk_metadata       a copy of every metadata record in key-1 order
//   rewrite_metadata    binary search + one pwrite of the new image
// Everything sits in memory before the clock starts.
#pragma once

#include <string>

#include "driver/phases.h"
#include "driver/sink.h"
#include "workload/workload.h"

namespace drbench {

// Writes its scratch files into `dir`.
void RunFloors(const Workload& workload, const std::string& dir, PhaseSet set, Sink& sink);

}  // namespace drbench
