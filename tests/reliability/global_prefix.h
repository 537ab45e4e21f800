// The judge of a catalogue after a power cut: do its four tables together
// hold what the host wrote up to ONE point of its global order, and does
// that point come late enough?
//
// Given the host's list of writes (host_workload.h) and the records read
// back from every table:
//  1. Each table must hold exactly the state after some prefix of its own
//     writes: j_t of them.  Every write changes its table's state (an add
//     brings a new record, a rewrite a higher version), so j_t is unique.
//  2. The j_t must agree on one global prefix p: for every table, its
//     writes among the first p of the list are exactly its first j_t.  If
//     they do not, some table kept a write that comes after a write
//     another table lost: the cut is no prefix of the host's order.
//  3. Every write acknowledged more than `bound` before the cut is kept.
//     (A cut exactly `bound` after a write may land inside the very sync
//     point that makes it durable.)
//  4. An afile whose completion flag is found has every chunk record that
//     was added for it before the flag.  This follows from 2 for a
//     correct prefix; it is judged on its own because it is what a restore
//     reads: a complete afile with chunks missing.
// Each finding is one sentence naming the tables, writes and clock
// values involved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reliability/catalog_model.h"
#include "reliability/host_workload.h"

namespace reliability {

struct PrefixVerdict {
  bool consistent = false;  // 1 and 2 hold
  size_t prefix = 0;        // p, when consistent
  uint64_t dropped = 0;     // writes after p, when consistent
  uint64_t bound_lost = 0;  // writes that 3 says must be kept and are not
  uint64_t broken_afiles = 0;
  std::vector<std::string> findings;  // empty: every rule holds
};

PrefixVerdict JudgeCut(const HostLog& log, const std::array<TableState, kTables>& got,
                       uint64_t cut_micros, uint64_t bound_micros);

}  // namespace reliability
