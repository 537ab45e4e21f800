// DataFile: a table's data file, kept as a log of checksummed record
// images.  Every add and every rewrite appends one slot; a rewrite's slot
// supersedes the record's earlier one, which becomes dead space until the
// table is compacted.  Nothing acknowledged is ever overwritten in place.
//
// Layout (docs/file-format.md has every byte):
//   [0, 4096)      header copy A
//   [4096, 8192)   header copy B    (the valid copy with the higher
//                                     generation wins; writes alternate)
//   [8192, ...)    slots, slot_length bytes each, slot i at
//                  8192 + i * slot_length
// A slot holds a record image, the record's number, a sequence number
// (strictly increasing along the log) and a CRC32C salted with the file's
// pairing id, so a torn, zeroed, flipped or foreign slot never checks out.
// A tombstone slot carries a record's number and no image: the record was
// deleted, and no slot of that number follows it.
//
// Invariants:
//  1. Slots [0, slot_count) are valid and their sequence numbers strictly
//     increase; the bytes after the last slot up to the end of the file are
//     never taken for slots (a writable open cuts an invalid tail off).
//  2. The header's durable point never exceeds what the last completed
//     Sync() made durable.
//  3. Record numbers are 1 .. next_record_id - 1; a record's newest slot
//     is its current image, or its tombstone when it was deleted.  A
//     number may have no slot: compaction drops the slots of a deleted
//     record and of a record that a salvage left out.
//
// A DataFile is used by one thread at a time; nothing in it locks.
//
// Terms (group, G, own bound, held, cut, tail, pairing): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/env.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

inline constexpr size_t kPairingIdLength = 16;
inline constexpr size_t kGroupIdLength = 16;
inline constexpr uint32_t kHeaderLength = 4096;                        // one header copy
inline constexpr uint64_t kSlotsOffset = uint64_t{2} * kHeaderLength;  // the first slot

struct DataPrefix;  // data_copy.h

// An Env::BootId() as a data file's header records it: its first
// kBootIdBytes bytes, held in place, so that copying one (the sync thread
// stamps every header it writes) never allocates.  Unused bytes are zero.
inline constexpr size_t kBootIdBytes = 40;
struct BootId {
  char bytes[kBootIdBytes] = {};
  size_t size = 0;

  static BootId From(const char* text, size_t n) {
    BootId id;
    id.size = n < kBootIdBytes ? n : kBootIdBytes;
    for (size_t i = 0; i < id.size; ++i) id.bytes[i] = text[i];
    return id;
  }
  static BootId From(const std::string& text) { return From(text.data(), text.size()); }
  bool empty() const { return size == 0; }
  bool operator==(const BootId& other) const = default;
};

// What a header write records of the sync group the file is written in
// (table/sync_group.h has the group's contract).
struct GroupStamp {
  BootId boot_id;  // Env::BootId() of the boot the file is written in
  uint8_t group_id[kGroupIdLength] = {};
  // G: every slot of every file of the group with a sequence number <= G
  // is durable.
  uint64_t group_sequence = 0;
  uint32_t members = 0;  // files open for writing in the group
};

// What a file's header said, when it was opened, of the sync groups it
// took part in: the table layer's whole view of that header, for the
// group's recovery (table/sync_group.h has the rules).  All zero for a
// file without group fields.
struct GroupView {
  uint8_t group_id[kGroupIdLength] = {};       // the group last written in
  uint8_t prev_group_id[kGroupIdLength] = {};  // the last one recovered (zero: none)
  uint64_t group_sequence = 0;                 // G of the group last written in
  uint64_t prev_cut = 0;                       // where the previous group was cut
  bool same_boot = false;  // the header's boot id is the current one (not empty)
  // The own bound: max(G, previous cut), how far this file alone vouches
  // for its tail after a machine went down.
  uint64_t own_bound = 0;
};

struct DataFileOptions {
  bool read_only = false;
  // Who takes the sync points.  kAppend: Append() does, by the policy
  // below.  kOwner: Append() never does; the owner calls Sync() (a
  // compaction's new file, synced once at the end).  Group mode (below)
  // is always kOwner whatever this says: the group takes them, by the
  // same policy (table/sync_group.h).
  enum class SyncPoints : uint8_t { kAppend, kOwner };
  SyncPoints sync_points = SyncPoints::kAppend;
  // Sync point policy: a sync point is due once this many writes have
  // been made since the last one, or once this much time has passed since
  // the first of them (Env::NowMicros).
  // 0 turns that trigger off.  By default only time counts: the cost of a
  // sync point is mostly the device's cache flush, whatever it carries, so
  // a count of writes would make the flushes (not the writes) the limit of
  // a fast writer while bounding nothing a second does not.
  uint32_t sync_every_writes = 0;
  // 0 turns that trigger off.
  uint64_t sync_every_micros = 1'000'000;
  // Growth hint (the definition's data extent, bytes).  Space is reserved
  // ahead in extents that start at the larger of 1 MiB and this and double
  // up to 64 MiB.
  uint64_t extent_bytes = 0;
  // Called by Open once the log's extent is known (pairing id, slot count,
  // last sequence number) and before anything is written; a failure fails
  // the open with the file as it was.  Lets the owner judge the log
  // against what else it knows (the table compares its index's mark).
  std::function<Status(const uint8_t* pairing_id, uint64_t slot_count, uint64_t last_sequence)>
      before_write;
  // Group mode, set by a table that belongs to a sync group: sequence
  // numbers come from *shared_sequence (raised at Open above every number
  // the file holds), Append never takes a sync point itself (the group
  // does: SyncData, WriteGroupHeader, SyncFile) and a file that was not
  // closed cleanly is recovered as the group's recovery says (see
  // recovering()).  Null: the file keeps its own numbers and sync points.
  uint64_t* shared_sequence = nullptr;
  // Group mode: what the header written by a writable Open records.
  GroupStamp open_stamp;
  // Group mode: Env::BootId() now.
  BootId boot_id;
  // Create() makes the file readable and writable by its owner only
  // (a file that is to be given its final owner and mode before anyone
  // else may see it).
  bool private_file = false;
  // A writable open takes the table to itself: no reader may have the file
  // open meanwhile (io/writer_locks.h; ISAM_LOCKED while one has).
  bool exclusive = false;
  // A read-only open beside a live writer (see Live view below): the view
  // takes at least the slots with sequence numbers up to this cut.
  uint64_t live_cut = 0;
};

class DataFile {
 public:
  // Creates a new data file at `path` (ISAM_FILE_EXISTS if anything is
  // there), writes both header copies and syncs it.
  static Status Create(Env* env, const std::string& path, const TableSchema& schema,
                       const uint8_t pairing_id[kPairingIdLength], const DataFileOptions& options,
                       std::unique_ptr<DataFile>* out);

  // Opens an existing data file: takes the lock (a writable open the
  // writer's locks, io/writer_locks.h; a read-only open the presence byte
  // shared, io/lock_layout.h; ISAM_LOCKED), reads the better header copy
  // (ISAM_CORRUPT if neither checks out, ISAM_BAD_VERSION for a newer
  // format), compares its schema with `expected` (ISAM_DEFINITION_MISMATCH),
  // then scans from the durable point to the first slot that does not check
  // out.  A writable open cuts the invalid tail off and syncs before it
  // returns.  Slots before the durable point that do not check out are
  // ISAM_CORRUPT.
  static Status Open(Env* env, const std::string& path, const TableSchema& expected,
                     const DataFileOptions& options, std::unique_ptr<DataFile>* out);

  // Whether the n bytes at `copy` are a header copy as Create writes it:
  // one that checks out, with no slot and no record number given out.
  static bool IsFreshHeader(const uint8_t* copy, size_t n);

  ~DataFile();

  const TableSchema& schema() const;
  const uint8_t* pairing_id() const;
  uint32_t slot_length() const;
  uint64_t slot_count() const;      // slots in the log
  uint64_t last_sequence() const;   // sequence number of the last slot, 0 if none
  uint32_t next_record_id() const;  // the number the next new record gets, 0 when none is left
  // The highest record number given out: 0 for none, 0xffffffff once the
  // numbers ran out (next_record_id() 0).  Records are 1 .. last_record_id().
  uint32_t last_record_id() const;
  uint64_t file_bytes() const;
  // True when this open found the file not closed cleanly or found slots
  // past the durable point (a crash happened since the last close).
  bool recovered() const;
  // True after a failed sync: every later Append() returns
  // ISAM_WRITE_DISABLED until the file is closed and reopened.
  bool write_disabled() const;
  // The ISAM_WRITE_DISABLED status, naming the file that failed and why.
  Status DisabledStatus() const;

  // Recovery in group mode (the rules: table/sync_group.h).  A file found
  // not clean, whose header names a group, is recovering until the group's
  // recovery resolves it: its header is not rewritten and nothing may be
  // appended, and after a machine went down the slots past its own bound
  // are held: they check out but are not part of the log (reads, scans
  // and slot_count() do not see them).
  bool recovering() const;
  // The header's group fields as the open read them.
  const GroupView& opened_group() const;
  // Takes in the held slots with sequence numbers <= limit, in log order,
  // and drops the rest; a writable file then cuts itself after the last
  // slot and syncs.  REQUIRES: recovering().
  Status TakeInHeld(uint64_t limit);
  // Ends the recovery: a writable file writes its header with `stamp`,
  // the previous group and the sequence that group was cut at, and syncs
  // it.  The file is an ordinary one afterwards.
  Status FinishRecovery(const GroupStamp& stamp, const uint8_t* prev_group, uint64_t prev_sequence);

  // Group sync points.  SyncData makes every slot durable (a failure
  // disables writes, with the cause); WriteGroupHeader records the durable
  // point and `stamp` in the header copy not in use; SyncFile makes that
  // header durable (a failure disables writes too).
  bool has_unsynced() const;
  uint32_t writes_since_sync() const;
  Status SyncData();
  Status WriteGroupHeader(const GroupStamp& stamp);
  // Only records `stamp` for the next header write (a close's).
  void SetGroupStamp(const GroupStamp& stamp);
  Status SyncFile();
  // For a table gone idle with every slot durable: gives back the space
  // reserved past the log end (the next append reserves again) and syncs,
  // so that a close then changes no file system metadata and its sync is
  // no journal commit.  A failed sync disables writes, as SyncFile's.  A
  // failed truncate changes nothing (the file stays mapped, the space
  // reserved).  A failed remap after it leaves the file without a view of
  // its slots: every later read and scan is ISAM_IO_ERROR naming the cause,
  // writes are disabled, and the close leaves the file as the last sync
  // point made it (not clean), for the next open to recover.
  Status TrimReservation();
  // Refuses every later write and the close with ISAM_WRITE_DISABLED and
  // `cause`: another file of the group failed to sync, or a failure
  // elsewhere left what is written to this one at risk (the sync of the
  // directory that names it).  The first cause is the one kept.
  void DisableWrites(const std::string& cause);
  // Takes the last appended slot back, as if it had never been appended:
  // for an append whose sync point failed before making it durable.
  // REQUIRES: has_unsynced() (a durable slot may be named by a header on
  // the disk already).
  void TakeBackLast();

  // Appends an image of a record.  *record_id 0 allocates a new record
  // number (ISAM_RECORD_LIMIT when exhausted) and returns it; a non-zero
  // *record_id appends a new image of that record (a number at or past
  // next_record_id is allowed and advances it, for compaction).  Grows the
  // file by reserved extents (ISAM_DISK_FULL leaves the log as it was).
  // The slot is in the operating system's hands on return; a sync point is
  // taken when the policy says so.  *slot receives the slot's number.  A
  // null record appends the tombstone of *record_id (AppendTombstone).
  // `previous` is the slot of the record's newest image so far (a
  // rewrite's), recorded as the slot's back distance (data_format.h
  // SlotBack); kPreviousNone for a record's first image.
  static constexpr uint64_t kPreviousNone = ~uint64_t{0};
  Status Append(const uint8_t* record, uint32_t* record_id, uint64_t* slot,
                uint64_t previous = kPreviousNone);

  // Appends the tombstone of record_id (1 .. last_record_id()), the commit
  // point of its delete, with Append's guarantees and sync policy.
  // `last_image` is the record's newest image, recorded as for Append.
  Status AppendTombstone(uint32_t record_id, uint64_t* slot, uint64_t last_image = kPreviousNone);

  // Calls fn for every slot from `first` to the end of the log, in log
  // order, checksums verified, with the slot of the record's previous
  // image (kPreviousNone for none; kPreviousUnknown when the slot does not
  // say, being too far back or written without it).  Stops at the first
  // non-OK status of fn and returns it.  For a tombstone, image is null.
  static constexpr uint64_t kPreviousUnknown = ~uint64_t{0} - 1;
  Status ScanTail(uint64_t first,
                  const std::function<Status(uint64_t slot, uint32_t record_id,
                                             const uint8_t* image, uint64_t previous)>& fn);
  // The sequence number of slot `slot` (< slot_count), verified first.
  Status SequenceOf(uint64_t slot, uint64_t* sequence);

  // Tombstones in the log: records deleted since the file was written
  // (compaction drops them).  The first call in an open reads the state of
  // every slot; later calls only those appended since.
  uint64_t TombstoneCount();

  // Makes the next new record number at least `next` (a compaction keeps
  // the numbers of deleted records used).  Recorded at the next header
  // write.
  void RaiseNextRecordId(uint64_t next);
  // Raises the sequence number the next Append() goes on from (one not
  // drawn from a shared counter) to at least `last` + 1: a compaction's
  // copy numbers its slots after every number the table's group handed out,
  // so that no slot of the new file bears a number a slot of the old file
  // bore (an index mark names a slot by its number).
  void RaiseLastSequence(uint64_t last);

  // The record image in `slot` (< slot_count) and its record number.  The
  // slot's checksum is verified the first time it is read in this open;
  // ISAM_CORRUPT naming the slot if it does not check out, or if it is a
  // tombstone (no key entry points at one).  The pointer is
  // valid until the next Append(), Sync() or Close().  Reading a slot
  // already verified changes nothing, so threads may read verified slots
  // at once while nothing appends.
  Status Read(uint64_t slot, const uint8_t** image, uint32_t* record_id);
  // Asks the processor for bytes [offset, offset + length) of the image
  // in slot `slot` (and the slot's header), so that a Read soon after
  // finds them on the way: the first line of each memory page they span,
  // and the hardware takes it from there.  Reads nothing, checks nothing;
  // a slot past the log is ignored.
  void Prefetch(uint64_t slot, size_t offset, size_t length) const;

  // Calls fn for every slot in log order, checksums verified; stops at the
  // first non-OK status of fn and returns it.  For a tombstone, image is
  // null (here and in ScanParallel and ScanSalvaging).
  Status Scan(
      const std::function<Status(uint64_t slot, uint32_t record_id, const uint8_t* image)>& fn);

  // Scan with the log cut into `runs` (>= 1) ranges of consecutive slots,
  // each verified and visited by a thread of its own, in slot order within
  // the range: fn(run, ...) is called from several threads at once and
  // must only touch state that no other run touches.  All threads are
  // joined before it returns.  A range stops at its first failure; the
  // failure of the lowest slot is returned.
  Status ScanParallel(unsigned runs,
                      const std::function<Status(unsigned run, uint64_t slot, uint32_t record_id,
                                                 const uint8_t* image)>& fn);

  // For a salvage: calls good() for every slot that checks out and bad()
  // for every other one, in log order, with the record number the slot's
  // field holds as it stands (unverified: it may be damaged too) and why
  // the slot does not check out.  Stops at the first non-OK status of
  // either and returns it.
  Status ScanSalvaging(
      const std::function<Status(uint64_t slot, uint32_t record_id, const uint8_t* image)>& good,
      const std::function<Status(uint64_t slot, uint32_t claimed_id, const char* why)>& bad);

  // A sync point: makes every slot durable, then records the durable point
  // in the header.  A failure disables writes (see write_disabled()).
  Status Sync();

  // Final sync point, marks the header clean, gives back reserved space
  // past the last slot.  The object must not be used afterwards, except to
  // destroy it, or to Close() again, which returns what the first Close()
  // did: a failed close is never answered OK later.
  Status Close();

  // The file's owner, group, mode and links; gives it another owner,
  // group and mode; the path it is at, links resolved (File's calls).
  Status Stat(FileStat* stat);
  Status SetOwnerAndMode(const FileStat& stat);
  Status RealPath(std::string* real);
  // The file now goes by `path` (a compaction's file renamed over the
  // table's, still open): messages name it so.
  void TookName(const std::string& path);

  // Reads the pairing id of the data file at `path` from its header
  // without taking it for a table: opened read-only and never through a
  // symbolic link (ISAM_NOT_REGULAR_FILE), ISAM_LOCKED while somebody
  // holds it, ISAM_CORRUPT when neither header copy checks out.
  // *creation_stub (may be null) tells whether the file is what a process
  // killed while creating a data file leaves: empty, or no longer than the
  // two header copies and starting with the data file magic.
  static Status PeekPairingId(Env* env, const std::string& path, uint8_t out[kPairingIdLength],
                              bool* creation_stub = nullptr);

  // Checks every slot and both headers; reports each finding as
  // (slot or offset, message) and returns ISAM_CORRUPT if there was any.
  Status Verify(const std::function<void(uint64_t location, const std::string& message)>& report);

  // Live view.  A read-only open that finds a writer holding the file
  // (another process's host) neither recovers nor holds anything: the
  // writer has recovered the file and appends to it meanwhile.  The view is
  // the leading slots with sequence number <= the cut S, the larger of
  // options.live_cut and the header's G and durable sequence: the header's
  // durable slots, then the slots after them, read with File::Read while
  // they check out, their sequence numbers increase and stay <= S.  Slots
  // <= a G the group made durable are whole and never change, and the
  // writer never cuts its file below its log end, so the mapping covers
  // the view only and nothing in it moves.  slot_count() and every read,
  // scan and verify keep within the view.
  bool live() const;
  // S of a live view (0 for another file).
  uint64_t view_cut() const;
  // Moves a live view forward to `cut` (nothing when it is not past the
  // view's): the slots past the view are read as at open and the mapping
  // grows over them.  Pointers from Read() are invalid afterwards.
  Status ExtendView(uint64_t cut);
  // Reads the header again (the other copy when the one being written
  // does not check out): *cut gets its G or durable sequence, the larger,
  // and *group (kGroupIdLength bytes) its group id.
  Status ReadCut(uint64_t* cut, uint8_t* group);
  // Slots past a live view that check out now (the writer's lead).
  Status CountPastView(uint64_t* slots);
  // Whether a writer holds the file now, and its process id (0: unknown).
  Status ProbeWriter(bool* writer, uint64_t* pid);

  // Fixes the log as it stands for a copy made while the file goes on
  // being written (data_copy.h): its extent and a read-only handle of its
  // own on this very file.  Slots before the extent are never written
  // again, so the copy needs no lock once this returns.
  Status CapturePrefix(DataPrefix* out);

  struct Impl;

 private:
  explicit DataFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace isam
