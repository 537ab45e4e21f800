// A copy of the live slots of a prefix of a data file's log into a new
// data file, for a backup taken while the table stays open and written.
//
// The log is append-only: a slot is never overwritten once written, so
// slots [0, slots) fixed by DataFile::CapturePrefix can be read without
// the owner's lock while later slots are appended behind them.  The
// captured handle keeps the file's bytes reachable even if the table's
// compaction renames a new data file over its name meanwhile.
//
// Two passes over the prefix.  ScanPrefix reads and checks every slot and
// tells the caller what each holds, so that it can decide which slots are
// still the newest image of a live record; WriteDataCopy then writes only
// those slots, so the copy holds no dead image and no tombstone.
//
// The copy is a table of its own: a fresh pairing id (every slot is
// re-salted with it, so the copy's slots never check out in the source's
// files and the reverse), a clean header whose durable point is the last
// slot copied, no sync group, generation 1 and 2 in the two header copies.
// Each slot copied keeps its record number, image and sequence number; its
// back distance becomes 0, as the record's first image in the new log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data_file.h"
#include "io/env.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

struct DataPrefix {
  std::string path;  // the source, as its owner names it (for messages)
  TableSchema schema;
  uint32_t slot_length = 0;
  uint8_t pairing_id[kPairingIdLength] = {};
  uint64_t slots = 0;           // slots [0, slots) make the copy
  uint64_t last_sequence = 0;   // of slot slots - 1; 0 when none
  uint64_t next_record_id = 1;  // 1 .. 2^32 (2^32: every number used)
  uint32_t mode = 0600;         // the source's read and write permission bits
  std::unique_ptr<File> file;   // read-only, on the source's very file
};

// Called now and then with the slots of the prefix gone over so far; may
// be empty.
using CopyProgressFn = std::function<void(uint64_t done)>;

// What one slot of the prefix holds: its record number, and whether it is
// the record's tombstone.  A non-OK status stops the scan and is returned.
using PrefixSlotFn = std::function<Status(uint64_t slot, uint32_t record_id, bool tombstone)>;

// Reads slots [0, prefix.slots) in log order and calls fn for each.  Each
// slot is checked as it is read: a slot that does not check out, a
// sequence number not above the one before, or a log that does not end at
// prefix.last_sequence is ISAM_CORRUPT naming the source and the slot.
Status ScanPrefix(const DataPrefix& prefix, const PrefixSlotFn& fn, const CopyProgressFn& progress);

// Writes a copy of the slots of `prefix` marked in `keep` (one entry per
// slot of the prefix; no tombstone marked), in log order, to a new file at `path`
// (ISAM_FILE_EXISTS, nothing touched, if anything is there, a symbolic link
// included), readable and writable by its owner only, and syncs it.  Each
// slot is checked again as it is read (ISAM_CORRUPT as in ScanPrefix).
// The copy's next record number is the prefix's, so the numbers of
// records left out stay used.  Any failure removes the new file.
Status WriteDataCopy(Env* env, const DataPrefix& prefix, const std::vector<bool>& keep,
                     const std::string& path, const uint8_t new_pairing_id[kPairingIdLength],
                     const CopyProgressFn& progress);

}  // namespace isam
