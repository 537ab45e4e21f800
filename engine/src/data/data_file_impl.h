// The state of an open DataFile, shared by the files that implement it
// (data_open.cc: create, open, close; data_append.cc: append and sync
// points; data_read.cc: reads, scans, verify).
//
// Invariants (beyond those of data_file.h):
//  1. map covers [0, mapped) of the file and mapped <= file_size; every
//     slot of the log lies inside it: kSlotsOffset + slot_count *
//     slot_length <= mapped.  The one exception is `unmapped`: a remap
//     failed after the view was given up, so no slot may be touched; every
//     read refuses with the cause (Unreadable), writes are disabled and
//     the close leaves the file as the last sync point made it.
//  2. durable_slots <= slot_count, and the header copy `generation` says
//     no more than durable_slots.
//  3. verified[i] set means slot i checked out in this open.
//  4. Held slots [slot_count, slot_count + held) lie inside the mapping and
//     checked out at open; held > 0 only while recovering, which refuses
//     appends, so nothing is written over them before the group's
//     recovery takes them in or cuts them off.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/data_file.h"
#include "data/data_format.h"
#include "data/slot_bits.h"

namespace isam {

// Reads both header copies and picks the one to use: the valid one with
// the higher generation (*copy: 0 for A, 1 for B).
Status ReadBestHeader(File* file, const std::string& path, DataHeader* out, int* copy);

struct DataFile::Impl {
  // Whether Append takes the sync points (DataFileOptions::sync_points).
  bool AppendSyncs() const {
    return options.shared_sequence == nullptr &&
           options.sync_points == DataFileOptions::SyncPoints::kAppend;
  }

  Env* env = nullptr;
  std::string path;
  DataFileOptions options;
  std::unique_ptr<File> file;
  DataHeader header;    // the copy last read or written; its generation is the newest
  int header_copy = 0;  // where `header` is (0: A, 1: B); the next write goes to the other

  uint8_t* map = nullptr;
  uint64_t mapped = 0;
  uint64_t file_size = 0;
  uint64_t extent = 0;  // the next reservation

  uint64_t slot_count = 0;
  uint64_t last_sequence = 0;
  uint64_t next_record_id = 1;  // 1 .. kNoMoreIds
  uint64_t durable_slots = 0;
  uint64_t durable_sequence = 0;  // of slot durable_slots - 1, 0 if none

  uint32_t writes_since_sync = 0;
  uint64_t writeback_started = ~uint64_t{0};  // writeback started up to here (~0: not yet)
  std::vector<uint8_t> scratch;               // a slot image, for slots written with File::Write
  uint64_t unsynced_since_micros = 0;         // when the oldest write not yet durable was made
  bool recovered = false;
  bool write_disabled = false;
  std::string disabled_cause;  // why writes are disabled: the file and the failure
  // Group mode recovery (data_file.h).
  bool recovering = false;
  uint64_t held = 0;  // slots [slot_count, slot_count + held) check out but are held
  uint64_t highest_sequence = 0;
  GroupView opened;  // the header's group fields as read at open
  // The state before the last append, for TakeBackLast.
  uint64_t before_next_record_id = 1;
  uint64_t before_last_sequence = 0;
  bool closed = false;
  bool unmapped = false;  // invariant 1's exception: the view is gone
  std::string unmapped_cause;
  Status close_status;  // what Close() returned, for a repeated call

  SlotBits verified;  // one bit per slot

  // A live view (data_live.cc): the cut S and how the view is built.
  bool live = false;
  uint64_t view_cut = 0;
  // Takes in the slots after the view, read with File::Read, while they
  // check out, their sequence numbers increase and stay <= limit; then
  // maps the view.
  Status ReadPastView(uint64_t limit);

  // Tombstones among slots [0, tombstones_counted_to), counted lazily from
  // the header's count of its durable slots (version 3) or from 0.
  uint64_t tombstones = 0;
  uint64_t tombstones_counted_to = 0;
  // The tombstones among slots [0, n), n <= slot_count; reads only the
  // slots between n and what was counted before.  The slots read must be
  // mapped.
  uint64_t TombstonesBelow(uint64_t n);

  uint64_t SlotOffset(uint64_t slot) const { return kSlotsOffset + slot * header.slot_length; }
  uint64_t LogEnd() const { return SlotOffset(slot_count); }
  uint8_t* SlotAt(uint64_t slot) const { return map + SlotOffset(slot); }

  bool IsVerified(uint64_t slot) const { return verified.test(slot); }
  void MarkVerified(uint64_t slot) { verified.set(slot); }
  // Checks the slot at p (slot `slot`) unless it was checked in this open;
  // ISAM_CORRUPT naming it if it does not check out.  Writes only the
  // slot's word of the bitmap, and none when the bitmap already covers it.
  Status VerifyOnce(uint64_t slot, const uint8_t* p);

  // Writes the other header copy with the current durable point and
  // `clean`, as the next generation.  On failure nothing changes here, so
  // the next attempt overwrites the same copy and the good one survives.
  Status WriteHeader(bool clean);
  // Maps [0, file_size) afresh.
  Status Remap();
  // Truncates the file after the last slot of the log (nothing when it
  // ends there already) and maps it afresh.  A failed truncate leaves the
  // log mapped as before (the reservation stays) and returns the failure;
  // a failed remap leaves the file unmapped (invariant 1) and returns it.
  Status CutAtLogEnd();
  // Reserves room for at least `end` bytes of file.
  Status Reserve(uint64_t end);
  // File::Sync, then the durable point in the header.
  Status SyncPoint();
  // Disables writes, keeping `cause` (the failing file and the failure).
  void Disable(const std::string& cause);
  Status DisabledStatus() const;
  // For a closed or unmapped file: why no slot can be read.
  Status Unreadable() const;
};

}  // namespace isam
