// Appending slots and taking sync points.
//
// An append is a memcpy into the shared mapping: no system call, and the
// bytes are in the page cache (surviving the process) once it is done.
// Space is reserved ahead in extents with File::Allocate, so a full disk
// shows as ISAM_DISK_FULL here and never as a fault on a mapped page.
#include <algorithm>
#include <cstring>
#include <new>

#include "data/data_file_impl.h"

namespace isam {

namespace {
constexpr uint64_t kMaxExtent = uint64_t{64} << 20;
// Writeback of the log is started in runs of this many bytes, so that a
// sync point finds most of its pages already on their way to the disk.
constexpr uint64_t kWritebackRun = uint64_t{4} << 20;
// Slots at least this long are written with File::Write rather than stored
// into the mapping.  A store into a new page of the mapping faults, and the
// fault reads the page in (zeroing it, as the extent is unwritten) before
// the copy; a write fills the page cache directly.  With fewer than four
// slots a page the faults cost more than the calls: appends of chunk info
// slots were faster written than mapped, while slots of 56 bytes were no
// faster written (docs/benchmarks.md, "Figures behind constants of the
// code").
constexpr uint32_t kWriteSlotsFrom = 1024;
}  // namespace

Status DataFile::Impl::Reserve(uint64_t end) {
  if (end > file_size) {
    const uint64_t need = end - file_size;
    Status st = file->Allocate(file_size, std::max(extent, need));
    if (st.is(ISAM_DISK_FULL) && extent > need) {
      // The last free space still takes what this slot needs.
      st = file->Allocate(file_size, need);
    }
    if (!st.ok()) {
      // A failed allocation may still have grown the file; learn its size.
      uint64_t size = 0;
      if (file->Size(&size).ok()) file_size = std::max(size, file_size);
      return st;
    }
    ISAM_RETURN_IF_ERROR(file->Size(&file_size));
    extent = std::min(extent * 2, kMaxExtent);
  }
  if (end > mapped) return Remap();
  return Status::OK();
}

void DataFile::Impl::Disable(const std::string& cause) {
  if (write_disabled) return;  // the first cause is the one to keep
  write_disabled = true;
  // Disabled whatever happens to the text: with no memory for it, the
  // file's path stands for the cause (DisabledStatus).
  try {
    disabled_cause = cause;
  } catch (const std::bad_alloc&) {
    disabled_cause.clear();
  }
}

Status DataFile::Impl::DisabledStatus() const {
  return Status::Error(ISAM_WRITE_DISABLED, disabled_cause.empty() ? path : disabled_cause);
}

Status DataFile::Impl::SyncPoint() {
  Status st = file->Sync();
  if (!st.ok()) {
    // What reached the disk is unknown now; never carry on as if it had.
    Disable(path + ": sync failed: " + st.ToString());
    return st;
  }
  durable_slots = slot_count;
  durable_sequence = last_sequence;
  writes_since_sync = 0;
  return WriteHeader(false);
}

Status DataFile::Append(const uint8_t* record, uint32_t* record_id, uint64_t* slot,
                        uint64_t previous) {
  Impl& d = *impl_;
  if (d.closed) return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": closed");
  if (d.options.read_only) return Status::Error(ISAM_ACCESS_DENIED, d.path + ": read-only");
  if (d.write_disabled) return d.DisabledStatus();
  if (d.recovering)
    return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": the recovery of its group is not done");
  uint64_t id = *record_id;
  if (id == 0) {
    if (d.next_record_id >= kNoMoreIds) return Status::Error(ISAM_RECORD_LIMIT, d.path);
    id = d.next_record_id;
  }
  // One place hands out sequence numbers.  In group mode they come from the
  // counter every file of the engine shares (raised above this file's at
  // open), so across files they give the order of the writes.
  uint64_t* const shared = d.options.shared_sequence;
  const uint64_t sequence = shared != nullptr ? *shared + 1 : d.last_sequence + 1;
  const uint64_t index = d.slot_count;
  ISAM_RETURN_IF_ERROR(d.Reserve(d.SlotOffset(index + 1)));

  uint8_t* p = d.SlotAt(index);
  if (d.header.slot_length >= kWriteSlotsFrom && record == nullptr) {
    // A tombstone: header and zeros, encoded whole.
    d.scratch.resize(d.header.slot_length);
    EncodeSlot(d.header.pairing_id, d.header.slot_length, d.header.record_length,
               static_cast<uint32_t>(id), sequence, nullptr, d.scratch.data(),
               BackDistance(index, previous));
    ISAM_RETURN_IF_ERROR(d.file->Write(d.SlotOffset(index), d.scratch.data(), d.scratch.size()));
  } else if (d.header.slot_length >= kWriteSlotsFrom) {
    // Header, image and padding go to the file as three pieces: the image
    // is not copied into a slot buffer first.
    uint8_t header[kSlotHeaderLength];
    static constexpr uint8_t kZeros[8] = {};
    const uint32_t pad = SlotPadding(d.header.slot_length, d.header.record_length);
    EncodeSlotHeader(d.header.pairing_id, d.header.slot_length, d.header.record_length,
                     static_cast<uint32_t>(id), sequence, record, header,
                     BackDistance(index, previous));
    const File::Piece pieces[] = {
        {header, sizeof header}, {record, d.header.record_length}, {kZeros, pad}};
    ISAM_RETURN_IF_ERROR(d.file->WritePieces(d.SlotOffset(index), pieces, pad > 0 ? 3 : 2));
  } else {
    EncodeSlot(d.header.pairing_id, d.header.slot_length, d.header.record_length,
               static_cast<uint32_t>(id), sequence, record, p, BackDistance(index, previous));
  }
  const uint64_t before_next = d.next_record_id;
  d.before_next_record_id = before_next;
  d.before_last_sequence = d.last_sequence;
  if (shared != nullptr) *shared = sequence;
  d.slot_count = index + 1;
  d.last_sequence = sequence;
  d.next_record_id = std::max(d.next_record_id, id + 1);
  d.MarkVerified(index);
  ++d.writes_since_sync;

  // Whole pages behind the last started run go on their way to the disk.
  const uint64_t written = d.LogEnd() & ~uint64_t{4095};
  if (written < d.writeback_started) d.writeback_started = written;
  if (written - d.writeback_started >= kWritebackRun) {
    d.file->StartWriteback(d.writeback_started, written - d.writeback_started);
    d.writeback_started = written;
  }

  const DataFileOptions& o = d.options;
  if (!d.AppendSyncs()) {  // the group or the owner takes the sync points
    *record_id = static_cast<uint32_t>(id);
    *slot = index;
    return Status::OK();
  }
  // The clock runs from the first write after a sync point, so a table
  // written in a short burst after a quiet spell is not synced at once.
  if (d.writes_since_sync == 1 && o.sync_every_micros != 0)
    d.unsynced_since_micros = d.env->NowMicros();
  bool due = o.sync_every_writes != 0 && d.writes_since_sync >= o.sync_every_writes;
  if (!due && o.sync_every_micros != 0)
    due = d.env->NowMicros() - d.unsynced_since_micros >= o.sync_every_micros;
  if (due) {
    Status st = d.SyncPoint();
    if (d.write_disabled) {
      // The sync failed: report this append as not done and take its slot
      // back, so it cannot check out should the page still reach the disk.
      std::memset(p, 0, 8);
      d.slot_count = index;
      d.last_sequence = d.before_last_sequence;
      d.next_record_id = before_next;
      return st;
    }
    // The slot is durable; a failed header write only leaves the durable
    // point behind, which the next sync point moves on.
    st.IgnoreError();
  }
  *record_id = static_cast<uint32_t>(id);
  *slot = index;
  return Status::OK();
}

Status DataFile::Sync() {
  Impl& d = *impl_;
  if (d.closed) return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": closed");
  if (d.options.read_only) return Status::OK();
  if (d.write_disabled) return d.DisabledStatus();
  if (d.slot_count == d.durable_slots) {
    d.writes_since_sync = 0;
    return Status::OK();
  }
  return d.SyncPoint();
}

Status DataFile::SyncData() {
  Impl& d = *impl_;
  if (d.closed || d.options.read_only || d.recovering) return Status::OK();
  if (d.write_disabled) return d.DisabledStatus();
  if (d.slot_count == d.durable_slots) return Status::OK();
  Status st = d.file->Sync();
  if (!st.ok()) {
    // What reached the disk is unknown now; never carry on as if it had.
    d.Disable(d.path + ": sync failed: " + st.ToString());
    return Status::Error(st.code(), d.disabled_cause);
  }
  d.durable_slots = d.slot_count;
  d.durable_sequence = d.last_sequence;
  d.writes_since_sync = 0;
  return Status::OK();
}

void DataFile::SetGroupStamp(const GroupStamp& stamp) { StampGroup(stamp, &impl_->header); }

Status DataFile::WriteGroupHeader(const GroupStamp& stamp) {
  Impl& d = *impl_;
  if (d.closed || d.options.read_only || d.recovering || d.write_disabled) return Status::OK();
  SetGroupStamp(stamp);
  return d.WriteHeader(false);
}

Status DataFile::SyncFile() {
  Impl& d = *impl_;
  if (d.closed || d.options.read_only || d.recovering) return Status::OK();
  if (d.write_disabled) return d.DisabledStatus();
  Status st = d.file->Sync();
  if (!st.ok()) {
    d.Disable(d.path + ": sync failed: " + st.ToString());
    return Status::Error(st.code(), d.disabled_cause);
  }
  return Status::OK();
}

void DataFile::DisableWrites(const std::string& cause) { impl_->Disable(cause); }

void DataFile::TakeBackLast() {
  Impl& d = *impl_;
  if (d.slot_count == 0) return;
  // Zeroed so that it cannot check out should the page reach the disk
  // (its sync may have completed before another file's failed: then it is
  // on the disk and an open may find it, as for any failed write).
  if (d.tombstones_counted_to == d.slot_count) {
    // Counted already: uncount it rather than recount the whole log.
    if (SlotIsTombstone(d.SlotAt(d.slot_count - 1))) --d.tombstones;
    --d.tombstones_counted_to;
  }
  std::memset(d.SlotAt(d.slot_count - 1), 0, 8);
  --d.slot_count;
  if (d.durable_slots > d.slot_count) {
    d.durable_slots = d.slot_count;
    d.durable_sequence = d.before_last_sequence;
  }
  d.last_sequence = d.before_last_sequence;
  d.next_record_id = d.before_next_record_id;
  if (d.writes_since_sync > 0) --d.writes_since_sync;
}

}  // namespace isam
