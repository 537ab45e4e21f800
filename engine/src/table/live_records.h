// The live records of a data file: each record number with the slot of its
// newest image, in record-number order.  This is the one place that decides
// which records a table holds: the salvage, verify, compaction and backup
// take their records from here.  The strict index rebuild finds the same records
// with a parallel scan of its own (the rebuild's first step), which like the
// strict mode here fails at the first slot that does not check out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/data_copy.h"
#include "data/data_file.h"
#include "util/status.h"

namespace isam {

struct LiveRecord {
  uint32_t record_id;
  uint64_t slot;
};

// Each record number's newest slot seen so far, as a scan in log order
// goes: the last slot seen is the newest, image or tombstone.  An entry is
// kNone for a number with no slot seen, or the slot, with kTombstoneBit
// set when that slot is the record's tombstone (the record was deleted).
// Room grows for numbers past the one the file gives out next.
class NewestSlots {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};
  static constexpr uint64_t kTombstoneBit = uint64_t{1} << 63;

  // `next_record_id`: the number the file gives out next (0: none left).
  explicit NewestSlots(uint64_t next_record_id = 0)
      : newest_(next_record_id == 0 ? 1 : next_record_id, kNone) {}
  void Seen(uint64_t slot, uint32_t id, bool tombstone) {
    At(id) = tombstone ? slot | kTombstoneBit : slot;
  }
  // Record `id`'s entry, room made for it.
  uint64_t& At(uint32_t id) {
    if (id >= newest_.size()) newest_.resize(size_t{id} + 1, kNone);
    return newest_[id];
  }
  // Record `id`'s entry; kNone past the room made.
  uint64_t Get(uint32_t id) const { return id < newest_.size() ? newest_[id] : kNone; }
  // One past the highest number with room.
  size_t size() const { return newest_.size(); }
  std::vector<uint64_t>& slots() { return newest_; }
  // Marks, in `live` (one entry per slot), each record's newest slot that
  // is an image.
  void Mark(std::vector<bool>* live) const;
  // The records whose newest slot is an image, in record-number order.
  void List(std::vector<LiveRecord>* out) const;

 private:
  std::vector<uint64_t> newest_;
};

// Called once per slot a salvage cannot use, in slot order: the slot and a
// message naming the record number the slot claims (when that field holds
// a plausible one), why the slot does not check out, and what became of
// that record.
using UnusableSlotFn = std::function<void(uint64_t slot, const std::string& message)>;

// Scans the whole data file (checksums verified) and lists every record
// with its newest slot.  A record whose newest slot is its tombstone was
// deleted and is not listed.
//
// Without `unusable` (strict): the first slot that does not check out is
// ISAM_CORRUPT naming it.
//
// With `unusable` (salvaging): every slot that does not check out is
// reported and skipped, and the records are those whose newest image
// checks out.  A bad slot T that claims record R:
//  - after R's last good image S: R's newest image may be the one that was
//    lost, so S could be stale.  R is left out rather than shown with an
//    image that may not be current ("older image in slot S not used").
//  - before R's last good image: superseded anyway; R is kept.
//  - with no good image of R at all: R is lost with it.
//  - R's newest good slot is its tombstone: R stays deleted (a deleted
//    number is never written again, so T holds no newer image).  A bad
//    slot that was R's tombstone leaves R out like any lost newest image.
// A bad slot whose record number field is 0 or past every number the file
// has given out names no record: it is reported as such, and whichever
// record it held shows only as missing.
// Returns OK either way (the caller counts the reports).
Status CollectLiveRecords(DataFile* data, std::vector<LiveRecord>* out,
                          const UnusableSlotFn& unusable = {});

// The same records, strict, for a captured prefix of a data file's log
// (those a compaction of that prefix would keep), read through the
// capture's own handle without the table's lock (ScanPrefix, with its
// checks and its progress), given as a mark per slot of the prefix: true
// for each live record's newest slot.  One bit per slot, so that a backup
// holds no list of the records while it copies them.
Status MarkLiveSlots(const DataPrefix& prefix, std::vector<bool>* live,
                     const CopyProgressFn& progress);

}  // namespace isam
