// GroupMember: what the sync group (sync_group.h) sees of an open table,
// and all it may ask of it: the data file and its options, the steps of a
// recovery and of a sync point that belong to the table, and the moves of a
// reader's live view.  Table implements it; the group holds members by
// pointer, from SyncGroup::Add to SyncGroup::Remove, and never owns one.
// Every call is made under the engine's lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "data/data_file.h"
#include "util/status.h"

namespace isam {

class GroupMember {
 public:
  GroupMember() = default;
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  virtual bool read_only() const = 0;
  // The data file; null once closed, or when a compaction's reopen failed.
  virtual DataFile* data() const = 0;
  // The sync point policy the table was opened with.
  virtual const DataFileOptions& data_options() const = 0;

  // Recovery, step 2: takes in the held slots up to `limit` and brings the
  // index up to the log if that changed it (a replay of the slots taken
  // in, or a rebuild).
  virtual Status TakeInRecovered(uint64_t limit) = 0;
  // After each sync point that completed, and when a checkpoint put off
  // comes due: an index checkpoint over the data file's durable slots when
  // the index changed since the last one, paced (checkpoint_pacer.h); one
  // put off returns when it is due (Env clock), ~0 when none is.
  virtual uint64_t AfterGroupSync() = 0;

  // A reader beside a writer.  live(): the data file shows a live view,
  // whose cut S is snapshot().  The cut its header names now:
  // DataFile::ReadCut.
  bool live() const {
    const DataFile* d = data();
    return d != nullptr && d->live();
  }
  uint64_t snapshot() const { return data()->view_cut(); }
  Status ReadCut(uint64_t* cut, uint8_t* group) { return data()->ReadCut(cut, group); }
  // Moves a live view forward to `cut` and the index with it (nothing when
  // the view is there already).  With `reanchor`, a refresh's: the index
  // moves to a newer checkpoint when the file has one within the view.
  // Cursors keep their place by key; the current record stays current.
  // A data file the writer replaced since (a compaction's rename) is not
  // moved: the table is opened again at the path, at least at `cut`, and
  // its cursors start afresh.  A failure leaves the table broken.
  virtual Status FollowTo(uint64_t cut, bool reanchor) = 0;
  // A read-only table whose view was built in another state of its files
  // than the one they are in now: a writer came or went since the open, or
  // the header names another writer's group.  Its view may then be of
  // another moment than the other tables' (those opened together before or
  // after the change), and the table is opened again (ReopenStale) so that
  // every table shows one snapshot.
  virtual Status ReaderStale(bool* stale) = 0;
  // The view opened again takes at least what it showed: a writer that
  // took over from one that died keeps that one's tail.
  virtual Status ReopenStale() = 0;
  // The group ids (each written in, and recovered from) that the data
  // headers named at this read-only table's earlier opens, before it was
  // opened again: writers of the same files, so of the same catalogue, and
  // a link to tables whose headers still name one of them while this
  // one's names a later writer (the lineage of sync_group.cc).
  using GroupId = std::array<uint8_t, kGroupIdLength>;
  const std::vector<GroupId>& earlier_groups() const { return earlier_groups_; }

 protected:
  ~GroupMember() = default;
  // Adds the ids of `opened` (none twice, never the zero id).
  void RememberGroups(const GroupView& opened);

 private:
  std::vector<GroupId> earlier_groups_;
};

}  // namespace isam
