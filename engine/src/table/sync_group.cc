// The group's sync points and the recovery of an old group (contract in
// sync_group.h).
#include "table/sync_group.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "table/group_member.h"
#include "util/random.h"

namespace isam {

namespace {

constexpr uint64_t kNever = ~uint64_t{0};

bool SameId(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kGroupIdLength) == 0; }
// The id a header names when it names no group.
constexpr uint8_t kNoGroupId[kGroupIdLength] = {};

// A sync of a member.  Its failure is described in text, which takes
// memory: a std::bad_alloc on the way out is that failure all the same
// (the success path allocates nothing), so that the group's writes are
// disabled whether or not the text could be made.
Status SyncMember(DataFile* d, Status (DataFile::*sync)()) {
  try {
    return (d->*sync)();
  } catch (const std::bad_alloc&) {
    return Status::Error(ISAM_NO_MEMORY, {});
  }
}

}  // namespace

GroupStamp SyncGroup::Stamp(uint64_t group_sequence) const {
  GroupStamp s;
  s.boot_id = boot_;
  std::memcpy(s.group_id, id_, kGroupIdLength);
  s.group_sequence = group_sequence;
  // The members whose headers will name this group (a table still
  // recovering from an old group keeps its header as it was found).  A
  // diagnostic only: recovery does not rely on it (sync_group.h).
  uint32_t members = 0;
  for (GroupMember* t : tables_) {
    if (!t->read_only() && t->data() != nullptr && !t->data()->recovering()) ++members;
  }
  s.members = members;
  return s;
}

GroupStamp SyncGroup::StampForOpen(Env* env, bool member) {
  if (writers_ == 0 && !member) {
    // A new group.  Nothing is known durable by it yet: the writes of the
    // tables open before (in this process, or in one that died) may not
    // be, when their close failed or the machine went down, so G starts
    // at 0 and counts only what this group's own sync points make durable.
    RandomBytes(id_, sizeof id_);
    boot_ = BootId::From(env->BootId());
    env_ = env;
    durable_ = 0;
    deadline_ = kNever;
    checkpoint_due_ = kNever;
    failed_ = false;
  }
  GroupStamp s = Stamp(durable_);
  if (!member) ++s.members;
  return s;
}

void SyncGroup::Add(GroupMember* table) {
  // The sync point's scratch has room for every table from here on, so
  // that a sync point (the sync thread's too) never grows it.
  synced_.reserve(tables_.size() + 1);
  tables_.push_back(table);
  if (!table->read_only()) ++writers_;
  if (table->read_only()) live_pending_ = true;
}

Status SyncGroup::RecoverAll() {
  Status first;
  // Each old group once, also when its recovery failed and left tables of
  // it recovering.
  std::vector<std::array<uint8_t, kGroupIdLength>> done;
  for (GroupMember* t : tables_) {
    DataFile* d = t->data();
    if (d == nullptr || !d->recovering()) continue;
    std::array<uint8_t, kGroupIdLength> x;
    std::memcpy(x.data(), d->opened_group().group_id, kGroupIdLength);
    if (std::find(done.begin(), done.end(), x) != done.end()) continue;
    done.push_back(x);
    Status st = Recover(x.data());
    if (!st.ok() && first.ok()) first = st;
  }
  Status aligned = AlignLive();
  return first.ok() ? aligned : first;
}

namespace {

// Whether two read-only tables are of one writer's lineage: their headers
// as read at open share a group id, the one each was written in or the
// one it was recovered from (the same catalogue across one writer's death
// and the next one's start).  Only such tables share a cut: another
// catalogue's sequence numbers are its own, and a copy a backup made
// names no group.  A table opened again since (a writer came or went)
// also counts the ids its earlier opens' headers named: reopened beside a
// writer that started after two deaths in a row, its header names neither
// id that a table not reopened (whose header its recovery has not yet
// rewritten) still shows.
std::vector<const uint8_t*> LineageIds(const GroupMember& t) {
  const GroupView& v = t.data()->opened_group();
  std::vector<const uint8_t*> ids;
  for (const uint8_t* p : {v.group_id, v.prev_group_id})
    if (!SameId(p, kNoGroupId)) ids.push_back(p);
  for (const GroupMember::GroupId& id : t.earlier_groups()) ids.push_back(id.data());
  return ids;
}

bool OneLineage(const GroupMember& a, const GroupMember& b) {
  const std::vector<const uint8_t*> x = LineageIds(a);
  const std::vector<const uint8_t*> y = LineageIds(b);
  for (const uint8_t* p : x)
    for (const uint8_t* q : y)
      if (SameId(p, q)) return true;
  return false;
}

}  // namespace

void GroupMember::RememberGroups(const GroupView& opened) {
  for (const uint8_t* p : {opened.group_id, opened.prev_group_id}) {
    if (SameId(p, kNoGroupId)) continue;
    GroupId id;
    std::memcpy(id.data(), p, kGroupIdLength);
    if (std::find(earlier_groups_.begin(), earlier_groups_.end(), id) == earlier_groups_.end())
      earlier_groups_.push_back(id);
  }
}

Status SyncGroup::MoveLive(bool refresh) {
  std::vector<GroupMember*> readers;
  for (GroupMember* t : tables_)
    if (t->read_only() && t->data() != nullptr) readers.push_back(t);
  // The process writing each live table now (0: none, or one that does
  // not name itself).  Tables one process writes take their numbers from
  // its one counter, so they share a cut even while their headers name no
  // group in common: a writer recovering its tables one old group at a
  // time, or started after one killed between two of its header rewrites,
  // leaves some headers rewritten into its group and others still naming
  // a dead writer's, with nothing in them that links the two.
  std::vector<uint64_t> writer(readers.size(), 0);
  for (size_t i = 0; i < readers.size(); ++i) {
    bool held = false;
    uint64_t pid = 0;
    if (readers[i]->live() && readers[i]->data()->ProbeWriter(&held, &pid).ok() && held)
      writer[i] = pid;
  }
  std::vector<bool> taken(readers.size(), false);
  Status first;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (taken[i]) continue;
    // The tables of one lineage, found from readers[i] (`member` holds
    // their places in `readers`).
    std::vector<GroupMember*> lineage{readers[i]};
    std::vector<size_t> member{i};
    taken[i] = true;
    for (size_t k = 0; k < lineage.size(); ++k) {
      for (size_t j = 0; j < readers.size(); ++j) {
        if (taken[j]) continue;
        const bool same_writer = writer[j] != 0 && writer[j] == writer[member[k]];
        if (same_writer || OneLineage(*lineage[k], *readers[j])) {
          taken[j] = true;
          lineage.push_back(readers[j]);
          member.push_back(j);
        }
      }
    }
    // A read-only table opened with no writer shows its whole log: one
    // left by a writer that died (whose tail the next writer keeps) or
    // closed.  The live tables take at least as much, so that a table
    // opened in the moment between one writer's death and the next one's
    // recovery, whose headers still name the dead writer's last sync
    // point, shows no less than one opened with no writer at all.  A
    // refresh takes S', the largest cut a header names now: each header
    // showing a G proves every write <= G durable in every table of its
    // writer's group, whichever header is read first, and sequence numbers
    // only grow from one writer to the next (each open raises the counter
    // above every number its files hold).
    uint64_t cut = 0;
    Status st;
    for (GroupMember* t : lineage) {
      if (!t->live()) {
        cut = std::max(cut, t->data()->last_sequence());
        continue;
      }
      cut = std::max(cut, t->snapshot());
      if (!refresh) continue;
      uint64_t now = 0;
      uint8_t group[kGroupIdLength];
      st = t->ReadCut(&now, group);
      if (!st.ok()) break;
      cut = std::max(cut, now);
    }
    for (GroupMember* t : lineage) {
      if (!st.ok()) break;
      if (t->live()) st = t->FollowTo(cut, refresh);
    }
    // A table opened again on the file that replaced its own (a compaction)
    // fixes its cut from that file's header, which may name a later sync
    // point than the headers read above: the rest of the lineage follows it
    // there, so that every view of the lineage has one cut.  The move finds
    // the files other tables' compactions replaced meanwhile, and may meet
    // a later cut again; a host compacting and writing without pause could
    // keep this going, so after a few rounds the views are left as they are.
    // A table opened again there may find no writer (the host closed the
    // new file, or died after its rename): it shows its whole log, which
    // the live tables take, as above.
    for (int round = 0; round < 4 && st.ok(); ++round) {
      uint64_t reached = cut;
      for (GroupMember* t : lineage) {
        if (t->data() == nullptr) continue;
        reached = std::max(reached, t->live() ? t->snapshot() : t->data()->last_sequence());
      }
      if (reached == cut) break;
      cut = reached;
      for (GroupMember* t : lineage) {
        if (!st.ok()) break;
        if (t->live()) st = t->FollowTo(cut, refresh);
      }
    }
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

Status SyncGroup::ReopenStaleReaders() {
  // A writer that comes and goes between two looks at every table could
  // keep this going; after a few rounds the tables are left as they are.
  for (int round = 0; round < 4; ++round) {
    bool reopened = false;
    for (GroupMember* t : tables_) {
      bool stale = false;
      ISAM_RETURN_IF_ERROR(t->ReaderStale(&stale));
      if (!stale) continue;
      ISAM_RETURN_IF_ERROR(t->ReopenStale());
      reopened = true;
    }
    if (!reopened) break;
  }
  return Status::OK();
}

Status SyncGroup::AlignLive() {
  live_pending_ = false;
  ISAM_RETURN_IF_ERROR(ReopenStaleReaders());
  return MoveLive(false);
}

Status SyncGroup::RefreshLive() {
  live_pending_ = false;
  ISAM_RETURN_IF_ERROR(ReopenStaleReaders());
  return MoveLive(true);
}

void SyncGroup::Remove(GroupMember* table) {
  auto it = std::find(tables_.begin(), tables_.end(), table);
  if (it == tables_.end()) return;
  tables_.erase(it);
  if (!table->read_only() && writers_ > 0) --writers_;
  if (writers_ == 0) {
    deadline_ = kNever;
    checkpoint_due_ = kNever;
    failed_ = false;
  } else if (failed_) {
    failed_ = false;
    for (GroupMember* t : tables_)
      if (!t->read_only() && t->data() != nullptr && t->data()->write_disabled()) failed_ = true;
  }
}

Status SyncGroup::AfterWrite(GroupMember* table) {
  DataFile* d = table->data();
  const DataFileOptions& o = table->data_options();
  const uint64_t now = env_->NowMicros();
  if (d->writes_since_sync() == 1 && o.sync_every_micros != 0) {
    // The first write of this table since its last sync: the clock of the
    // group runs from the oldest write not yet durable.
    const uint64_t due = now > kNever - o.sync_every_micros ? kNever : now + o.sync_every_micros;
    if (due < deadline_) {
      const bool was_idle = deadline_ == kNever;
      deadline_ = due;
      if (was_idle && wake_ != nullptr) wake_();
    }
  }
  const bool due = (o.sync_every_writes != 0 && d->writes_since_sync() >= o.sync_every_writes) ||
                   now >= deadline_;
  if (!due) return Status::OK();
  Status st = SyncPoint();
  // A header that could not be written leaves the append durable all the
  // same: only a failed sync (which disables writes) takes it back.
  if (!st.ok() && !d->write_disabled()) return Status::OK();
  return st;
}

void SyncGroup::DisableAll(const std::string& cause) {
  for (GroupMember* t : tables_)
    if (!t->read_only() && t->data() != nullptr) t->data()->DisableWrites(cause);
  failed_ = true;
}

Status SyncGroup::SyncPoint() {
  deadline_ = kNever;
  if (writers_ == 0) return Status::OK();
  // a. Every member with writes not yet durable.
  synced_.clear();
  for (GroupMember* t : tables_) {
    DataFile* d = t->data();
    if (t->read_only() || d == nullptr || d->recovering() || d->write_disabled() ||
        !d->has_unsynced())
      continue;
    Status st = SyncMember(d, &DataFile::SyncData);
    if (!st.ok()) {
      DisableAll(st.context());
      return st;
    }
    synced_.push_back(t);
  }
  if (synced_.empty()) return Status::OK();
  // b. Every write handed a number so far is durable, unless a member that
  // failed to sync still holds writes that never will be: G stays.
  const uint64_t g = failed_ ? durable_ : sequence_;
  // c, d.  Every synced file's header carries G, the closing one's too: a
  // close that fails after this point must not leave its file's own bound
  // below writes this sync point made durable.  A header that cannot be
  // written leaves that file's bound behind (its slots are durable all the
  // same, and the next sync point that writes the file records them); it
  // is reported, and disables nothing.  A header that was written and then
  // failed to sync is a failed sync: the group stops taking writes.
  const GroupStamp stamp = Stamp(g);
  Status header_failure;
  for (GroupMember* t : synced_) {
    DataFile* d = t->data();
    Status st = d->WriteGroupHeader(stamp);
    if (!st.ok()) {
      if (header_failure.ok()) header_failure = st;
      continue;
    }
    st = SyncMember(d, &DataFile::SyncFile);
    if (!st.ok()) {
      DisableAll(st.context());
      return st;
    }
  }
  durable_ = g;
  // Every member's index may take a checkpoint over what is durable now.
  if (header_failure.ok()) RunCheckpoints();
  return header_failure;
}

void SyncGroup::RunCheckpoints() {
  checkpoint_due_ = kNever;
  for (GroupMember* t : tables_) checkpoint_due_ = std::min(checkpoint_due_, t->AfterGroupSync());
}

uint64_t SyncGroup::MicrosUntilDue() {
  const uint64_t due = std::min(deadline_, checkpoint_due_);
  if (due == kNever || writers_ == 0 || env_ == nullptr) return kNever;
  const uint64_t now = env_->NowMicros();
  return due > now ? due - now : 0;
}

Status SyncGroup::TakeDue() {
  if (MicrosUntilDue() != 0) return Status::OK();
  if (env_->NowMicros() >= deadline_) return SyncPoint();
  RunCheckpoints();  // only a checkpoint that was put off is due
  return Status::OK();
}

Status SyncGroup::Resolve(GroupMember* table) {
  DataFile* d = table->data();
  if (d == nullptr || !d->recovering()) return Status::OK();
  return Recover(d->opened_group().group_id);
}

Status SyncGroup::Recover(const uint8_t* x) {
  // 1. The cut.
  bool completed = false;
  uint64_t prev = 0;
  uint64_t highest_g = 0;
  bool same_boot = true;
  for (GroupMember* t : tables_) {
    DataFile* d = t->data();
    if (d == nullptr) continue;
    const GroupView& h = d->opened_group();
    if (SameId(h.prev_group_id, x)) {
      completed = true;
      prev = std::max(prev, h.prev_cut);
    }
    if (SameId(h.group_id, x)) {
      highest_g = std::max(highest_g, h.group_sequence);
      if (d->recovering() && !h.same_boot) same_boot = false;
    }
  }
  const uint64_t limit = completed ? prev : same_boot ? kNever : highest_g;

  // 2. Every member takes in what the cut keeps.
  uint64_t highest = 0;
  for (GroupMember* t : tables_) {
    DataFile* d = t->data();
    if (d == nullptr || !d->recovering() || !SameId(d->opened_group().group_id, x)) continue;
    ISAM_RETURN_IF_ERROR(t->TakeInRecovered(std::max(limit, d->opened_group().own_bound)));
    highest = std::max(highest, t->data()->last_sequence());
  }

  // 3. Only now, the headers move to this group.
  const uint64_t cut = limit == kNever ? highest : limit;
  Status first;
  for (GroupMember* t : tables_) {
    DataFile* d = t->data();
    if (d == nullptr || !d->recovering() || !SameId(d->opened_group().group_id, x)) continue;
    Status st = d->FinishRecovery(Stamp(durable_), x, cut);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

void SyncGroup::ForgetAllInChild() {
  tables_.clear();
  synced_.clear();
  writers_ = 0;
  deadline_ = kNever;
  checkpoint_due_ = kNever;
  failed_ = false;
}

}  // namespace isam
