// SyncGroup: the tables the engine has open (each seen as a GroupMember,
// group_member.h), and the group of those open for writing, whose writes are made durable together
// so that after a power cut they reopen to one prefix of the host's writes across all of them.  The
// engine owns one; every call is made under the engine's lock.
//
// Order.  Every data file of the engine takes its sequence numbers from one
// counter (sequence()), raised at each open above every number that file
// holds, so sequence numbers give the order of the host's writes across
// tables, not only along each log.
//
// A group sync point (SyncPoint):
//  a. syncs the data file of every member with writes not yet durable;
//  b. G := the last sequence number handed out: every write with a number
//     <= G, in every member, is durable now;
//  c. writes the header of every file synced in (a) with its durable point,
//     G, the group id, the member count and the boot id;
//  d. syncs those headers (a closing member's too).  A header that was
//     written and failed to sync disables the group's writes, as a failed
//     data sync does; one that could not be written leaves that file's
//     bound behind until the next sync point that writes it (reported by
//     isam_sync, not a failure of the write whose sync point it was).
// A header carrying G is written only after every sync of its sync point
// completed, so any header showing G proves every write <= G durable.
// With every written header synced, each table's own bound covers every
// write of it that a sync point made durable, so a recovery with only part
// of the group open never cuts one of them.  The cost is a flush per table
// written since the last sync point, once a second at most.
// Sync points are taken when the oldest write not yet durable in the group
// is a table's sync_every_micros old or a table's sync_every_writes count
// is reached (checked by AfterWrite and by TakeDue, the sync thread's
// call), and by isam_sync, every close and compaction; never while nothing
// is pending.  A failed sync of any member disables writes of every member
// (ISAM_WRITE_DISABLED naming the failing file and the cause, for each
// table's next write and its close), and G does not advance while a member
// that failed stays open.
//
// These are the recovery rules; data_file.h, data_open.cc and
// docs/durability.md point here.
//
// At open.  What a writable or read-only open in group mode takes of the
// tail past a data file's durable point (DataFile::Open; the header's
// fields come to this layer as a GroupView):
//  i.   clean, the header's boot the current one: the tail whole;
//  ii.  clean, another boot, a file with group fields: none of it.  It was
//       written after an open whose not-clean header never reached the
//       disk, and any sync point of the group covering it would have made
//       that header durable;
//  iii. not clean, naming a group X: the file is recovering.  A process
//       died (same boot): the tail whole.  The machine went down: the
//       slots up to its own bound max(G, previous cut) are taken and the
//       ones after are held until the recovery of X;
//  iv.  a file without group fields (the first data format): the tail
//       whole.
//
// Recovery.  A data file found not clean whose header names a group X is
// recovering (iii).  The recovery of X, over the open tables whose header as
// read at open names X as group or as previous group:
//  1. the cut G*: the previous-group sequence of a header naming X as its
//     previous group (a recovery of X completed there already); otherwise,
//     if X's tails were written in this boot (a process died), no limit;
//     otherwise the highest G among the headers naming X as group;
//  2. every recovering member of X takes in its held slots up to the larger
//     of G* and its own bound (every write of it a sync point made durable
//     is <= its own bound, see d above) and drops the rest (a writable one cuts and syncs its data
//     file), and its index is rebuilt when that changed its log;
//  3. only then, each writable member's header is rewritten into this
//     group, naming X as previous group and G* (no limit: the highest
//     sequence number taken) as its cut, and synced.
// A kill or cut between 2 and 3 leaves headers from which the next
// recovery finds the same cut.  The recovery runs when the host says that
// every table it wrote together is open (RecoverAll, isam_recover), and at
// the latest before the first write to a recovering table (Resolve), with
// the tables open then.  It never starts by itself at an open: no header
// can tell that the group is complete, since the newest of its headers
// (the one with the highest G) may be in a table not yet open, and every
// count or G in the headers that are open can be older than it (a header
// whose write failed, or that a cut lost, lags).  Recovered without that
// table, the group would be cut below writes a sync point made durable.
// For the same reason a recovering table that is closed is left as it was
// found.
//
// Terms (group, sync point, G, G*, cut, held, own bound): see docs/glossary.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/data_file.h"
#include "io/env.h"
#include "table/group_member.h"
#include "util/status.h"

namespace isam {

class SyncGroup {
 public:
  // The counter every data file of the engine takes its sequence numbers
  // from (DataFileOptions::shared_sequence).
  uint64_t* sequence() { return &sequence_; }

  // What the header of a table opened for writing records.  With no
  // table open for writing this forms a new group (new id, the current
  // boot).  `member` tells whether the table is a member already (a data
  // file reopened by compaction).
  GroupStamp StampForOpen(Env* env, bool member);

  // A table opened (reader or writer): recorded.  Its old group's
  // recovery, if it needs one, waits for RecoverAll or Resolve.
  void Add(GroupMember* table);
  // The recovery of every old group that an open table awaits, with the
  // tables open now; the first failure.
  Status RecoverAll();
  // A table closing, or let go: forgotten.
  void Remove(GroupMember* table);

  // After every append of a member: takes a sync point when one is due.
  // A failure means the append must be taken back.
  Status AfterWrite(GroupMember* table);
  // A sync point now, if anything is pending (closes take one too).
  Status SyncPoint();
  // A sync point if one is due by the clock (the sync thread's call).
  Status TakeDue();
  // Microseconds of the Env clock until a sync point is due; ~0 when
  // nothing is pending.
  uint64_t MicrosUntilDue();

  // The recovery of `table`'s old group, with the tables open now.
  Status Resolve(GroupMember* table);

  // Readers beside a writer (docs/durability.md).  The read-only tables of
  // one writer's lineage (their headers at open share a group id, written
  // in or recovered from, or one process writes them now) show one snapshot: AlignLive brings each
  // live one to the largest cut among them (a table opened with no writer counting its whole log)
  // by moving its view forward.  RecoverAll ends with it, and, failing that, the engine calls it
  // before the first call on a table after a read-only open (live_pending()).  Both it and
  // RefreshLive first open again every read-only table whose view is stale
  // (GroupMember::ReaderStale: a writer came, went or changed between the
  // opens of the tables read together), so that no table shows another
  // moment than the rest.
  Status AlignLive();
  bool live_pending() const { return live_pending_; }
  // isam_refresh: per lineage, S' is the largest cut the live tables' data
  // headers name now, and every live table moves to it
  // (GroupMember::FollowTo, with a move to a newer index checkpoint).  The
  // first failure.
  Status RefreshLive();

  // Called when the group goes from nothing pending to pending (starts
  // the sync thread).  May be null.
  void SetWakeHook(void (*hook)()) { wake_ = hook; }

  // In the child of a fork: every table is the parent's; forget them all
  // without freeing or allocating anything.
  void ForgetAllInChild();

 private:
  Status Recover(const uint8_t* group_id);
  Status ReopenStaleReaders();
  // Every live table to the largest cut among the read-only tables of its
  // writer's lineage (OneLineage in sync_group.cc); with `refresh`, also
  // the cuts their data headers name now, and the index re-anchored.
  Status MoveLive(bool refresh);
  void DisableAll(const std::string& cause);
  // Each table's checkpoint after a sync point, or one put off
  // (GroupMember::AfterGroupSync); notes when the next one put off comes
  // due.
  void RunCheckpoints();
  GroupStamp Stamp(uint64_t group_sequence) const;

  std::vector<GroupMember*> tables_;  // every open table, readers included
  std::vector<GroupMember*> synced_;  // scratch of SyncPoint
  size_t writers_ = 0;
  uint64_t sequence_ = 0;
  uint64_t durable_ = 0;  // G of the last sync point
  uint8_t id_[kGroupIdLength] = {};
  BootId boot_;  // read once per group, on the host's thread
  Env* env_ = nullptr;
  uint64_t deadline_ = ~uint64_t{0};  // Env clock; ~0: nothing pending
  // Env clock: an index checkpoint put off by a table's pacing comes due
  // (GroupMember::AfterGroupSync); ~0: none.
  uint64_t checkpoint_due_ = ~uint64_t{0};
  bool failed_ = false;        // a member failed to sync and is still open
  bool live_pending_ = false;  // a read-only table opened since the last AlignLive
  void (*wake_)() = nullptr;
};

}  // namespace isam
