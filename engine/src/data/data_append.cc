// Appending slots and taking sync points.
//
// An append is a memcpy into the shared mapping: no system call, and the
// bytes are in the page cache (surviving the process) once it is done.
// Space is reserved ahead in extents with File::Allocate, so a full disk
// shows as ISAM_DISK_FULL here and never as a fault on a mapped page.
#include <algorithm>
#include <cstring>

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
// slots a page the faults cost more than the calls: 1M appends of 1,380-byte
// slots took 3.1-3.6 s written and 4.3-11 s mapped on the benchmark machine,
// while slots of 56 bytes were no faster written.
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

Status DataFile::Impl::SyncPoint() {
  Status st = file->Sync();
  if (!st.ok()) {
    // What reached the disk is unknown now; never carry on as if it had.
    DisableWrites(st);
    return st;
  }
  durable_slots = slot_count;
  durable_sequence = last_sequence;
  writes_since_sync = 0;
  return WriteHeader(false);
}

Status DataFile::Append(const uint8_t* record, uint32_t* record_id, uint64_t* slot) {
  Impl& d = *impl_;
  if (d.closed) return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": closed");
  if (d.options.read_only) return Status::Error(ISAM_ACCESS_DENIED, d.path + ": read-only");
  if (d.write_disabled) return d.WritesRefused();
  uint64_t id = *record_id;
  if (id == 0) {
    if (d.next_record_id >= kNoMoreIds) return Status::Error(ISAM_RECORD_LIMIT, d.path);
    id = d.next_record_id;
  }
  // One place hands out sequence numbers; only "strictly increasing along
  // the log" is relied on, so a counter shared by several files would do.
  const uint64_t sequence = d.last_sequence + 1;
  const uint64_t index = d.slot_count;
  ISAM_RETURN_IF_ERROR(d.Reserve(d.SlotOffset(index + 1)));

  uint8_t* p = d.SlotAt(index);
  if (d.header.slot_length >= kWriteSlotsFrom) {
    d.scratch.resize(d.header.slot_length);
    EncodeSlot(d.header.pairing_id, d.header.slot_length, d.header.record_length,
               static_cast<uint32_t>(id), sequence, record, d.scratch.data());
    ISAM_RETURN_IF_ERROR(d.file->Write(d.SlotOffset(index), d.scratch.data(), d.scratch.size()));
  } else {
    EncodeSlot(d.header.pairing_id, d.header.slot_length, d.header.record_length,
               static_cast<uint32_t>(id), sequence, record, p);
  }
  const uint64_t before_next = d.next_record_id;
  d.slot_count = index + 1;
  d.last_sequence = sequence;
  d.next_record_id = std::max(d.next_record_id, id + 1);
  d.MarkVerified(index);
  // The clock runs from the first write after a sync point, so a table
  // written in a short burst after a quiet spell is not synced at once.
  if (++d.writes_since_sync == 1 && d.options.sync_every_micros != 0)
    d.unsynced_since_micros = d.env->NowMicros();

  // Whole pages behind the last started run go on their way to the disk.
  const uint64_t written = d.LogEnd() & ~uint64_t{4095};
  if (written < d.writeback_started) d.writeback_started = written;
  if (written - d.writeback_started >= kWritebackRun) {
    d.file->StartWriteback(d.writeback_started, written - d.writeback_started);
    d.writeback_started = written;
  }

  const DataFileOptions& o = d.options;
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
      d.last_sequence = sequence - 1;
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
  if (d.write_disabled) return d.WritesRefused();
  if (d.slot_count == d.durable_slots) {
    d.writes_since_sync = 0;
    return Status::OK();
  }
  return d.SyncPoint();
}

}  // namespace isam
