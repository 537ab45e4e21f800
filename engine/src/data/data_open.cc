// DataFile lifecycle: create, open with the scan from the durable point,
// close, and the header and mapping helpers the other parts share.
#include <algorithm>
#include <cstring>

#include "data/data_file_impl.h"
#include "io/lock_layout.h"
#include "io/writer_locks.h"

namespace isam {

namespace {

constexpr uint64_t kMinExtent = uint64_t{1} << 20;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::unique_ptr<DataFile::Impl> NewImpl(Env* env, const std::string& path,
                                        const DataFileOptions& options) {
  auto impl = std::make_unique<DataFile::Impl>();
  impl->env = env;
  impl->path = path;
  impl->options = options;
  impl->extent = std::max(kMinExtent, options.extent_bytes);
  return impl;
}

}  // namespace

Status DataFile::Impl::WriteHeader(bool clean) {
  // The header counts the tombstones among the durable slots.
  if (unmapped) return Unreadable();
  // The new values go into the header in place (a copy would copy the
  // schema, an allocation the sync thread must not make) and are taken
  // back if the write fails.
  struct Counts {
    uint32_t version;
    uint64_t generation, durable_slots, durable_sequence, next_record_id;
    bool clean;
    uint64_t durable_tombstones;
    bool tombstones_known;
  };
  const Counts before{
      header.version,        header.generation, header.durable_slots,      header.durable_sequence,
      header.next_record_id, header.clean,      header.durable_tombstones, header.tombstones_known};
  header.version = kDataFormatVersion;
  header.generation = header.generation + 1;
  header.durable_slots = durable_slots;
  header.durable_sequence = durable_sequence;
  header.next_record_id = next_record_id;
  header.durable_tombstones = TombstonesBelow(durable_slots);
  header.tombstones_known = true;
  header.clean = clean;
  uint8_t buf[kHeaderLength];
  EncodeHeader(header, buf);
  const int copy = 1 - header_copy;
  Status st = file->Write(static_cast<uint64_t>(copy) * kHeaderLength, buf, sizeof buf);
  if (!st.ok()) {
    const Counts& b = before;
    header.version = b.version;
    header.generation = b.generation;
    header.durable_slots = b.durable_slots;
    header.durable_sequence = b.durable_sequence;
    header.next_record_id = b.next_record_id;
    header.clean = b.clean;
    header.durable_tombstones = b.durable_tombstones;
    header.tombstones_known = b.tombstones_known;
    return st;
  }
  header_copy = copy;
  return Status::OK();
}

Status DataFile::Impl::Remap() {
  ISAM_RETURN_IF_ERROR(file->Map(file_size, &map));
  mapped = file_size;
  return Status::OK();
}

Status DataFile::Create(Env* env, const std::string& path, const TableSchema& schema,
                        const uint8_t pairing_id[kPairingIdLength], const DataFileOptions& options,
                        std::unique_ptr<DataFile>* out) {
  if (options.read_only)
    return Status::Error(ISAM_BAD_ARGUMENT, "a data file cannot be created read-only");
  if (schema.record_length == 0 || schema.record_length > ISAM_MAX_RECORD_LENGTH ||
      !EncodedSchemaFits(schema))
    return Status::Error(ISAM_BAD_DEFINITION, "schema does not fit a data file header");
  auto impl = NewImpl(env, path, options);
  ISAM_RETURN_IF_ERROR(env->Open(
      path, options.private_file ? OpenMode::kCreatePrivate : OpenMode::kCreateNew, &impl->file));
  auto build = [&]() -> Status {
    ISAM_RETURN_IF_ERROR(
        TakeWriterLocks(impl->file.get(), TableFileKind::kData, options.exclusive));
    DataHeader& h = impl->header;
    h.record_length = schema.record_length;
    h.slot_length = SlotLengthFor(schema.record_length);
    std::memcpy(h.pairing_id, pairing_id, kPairingIdLength);
    h.schema = schema;
    if (options.shared_sequence != nullptr) StampGroup(options.open_stamp, &h);
    ISAM_RETURN_IF_ERROR(impl->WriteHeader(false));
    ISAM_RETURN_IF_ERROR(impl->WriteHeader(false));
    ISAM_RETURN_IF_ERROR(impl->file->Sync());
    ISAM_RETURN_IF_ERROR(env->SyncDirectoryOf(path));
    impl->file_size = kSlotsOffset;
    return impl->Remap();
  };
  Status st = build();
  if (!st.ok()) {
    // The file is ours, just made: take it back.
    impl->file.reset();
    env->Remove(path).IgnoreError();
    return st;
  }
  out->reset(new DataFile(std::move(impl)));
  return Status::OK();
}

Status ReadBestHeader(File* file, const std::string& path, DataHeader* out, int* copy) {
  uint8_t buf[kSlotsOffset];
  size_t got = 0;
  ISAM_RETURN_IF_ERROR(file->Read(0, buf, sizeof buf, &got));
  DataHeader a, b;
  Status sa = DecodeHeader(buf, std::min<size_t>(got, kHeaderLength), &a);
  Status sb = DecodeHeader(buf + kHeaderLength, got > kHeaderLength ? got - kHeaderLength : 0, &b);
  if (sa.is(ISAM_BAD_VERSION) || sb.is(ISAM_BAD_VERSION))
    return Status::Error(ISAM_BAD_VERSION, path + ": written by a newer format version");
  if (sa.ok() && (!sb.ok() || a.generation >= b.generation)) {
    *out = std::move(a);
    *copy = 0;
  } else if (sb.ok()) {
    *out = std::move(b);
    *copy = 1;
  } else {
    return Status::Corrupt(path + ": neither header copy checks out (A: " + sa.context() +
                           "; B: " + sb.context() + ")");
  }
  return Status::OK();
}

Status DataFile::Open(Env* env, const std::string& path, const TableSchema& expected,
                      const DataFileOptions& options, std::unique_ptr<DataFile>* out) {
  auto impl = NewImpl(env, path, options);
  Impl& d = *impl;
  const bool ro = options.read_only;
  ISAM_RETURN_IF_ERROR(
      env->Open(path, ro ? OpenMode::kExistingReadOnly : OpenMode::kExisting, &d.file));
  ISAM_RETURN_IF_ERROR(ro ? d.file->LockRange(lock_layout::kPresenceByte, 1, false, true)
                          : TakeWriterLocks(d.file.get(), TableFileKind::kData, options.exclusive));
  bool writer = false;
  if (ro)
    ISAM_RETURN_IF_ERROR(
        d.file->FindLock(lock_layout::kWriterByte, 1, false, &writer, nullptr, nullptr));
  ISAM_RETURN_IF_ERROR(ReadBestHeader(d.file.get(), path, &d.header, &d.header_copy));
  if (!(d.header.schema == expected)) return Status::Error(ISAM_DEFINITION_MISMATCH, path);
  ISAM_RETURN_IF_ERROR(d.file->Size(&d.file_size));

  const uint64_t slot_length = d.header.slot_length;
  const uint64_t room = d.file_size > kSlotsOffset ? (d.file_size - kSlotsOffset) / slot_length : 0;
  if (d.header.durable_slots > room)
    return Status::Corrupt(path + ": slot " + std::to_string(room) +
                           " missing before the durable point (file cut short)");
  if (d.header.durable_slots > 0 && d.header.durable_sequence == 0)
    return Status::Corrupt(path + ": header durable point without a sequence number");
  if (writer) {
    // Beside a live writer: its view, no recovery (data_file.h, Live view).
    d.live = true;
    d.opened = ViewGroup(d.header, options.boot_id);
    d.view_cut = std::max({options.live_cut, d.header.group_sequence, d.header.durable_sequence});
    d.durable_slots = d.slot_count = d.header.durable_slots;
    d.durable_sequence = d.last_sequence = d.header.durable_sequence;
    d.next_record_id = d.header.next_record_id;
    if (d.header.tombstones_known) {
      d.tombstones = d.header.durable_tombstones;
      d.tombstones_counted_to = d.header.durable_slots;
    }
    d.verified.Reset(room);
    ISAM_RETURN_IF_ERROR(d.ReadPastView(d.view_cut));
    if (options.before_write) {
      d.options.before_write = nullptr;
      ISAM_RETURN_IF_ERROR(
          options.before_write(d.header.pairing_id, d.slot_count, d.last_sequence));
    }
    out->reset(new DataFile(std::move(impl)));
    return Status::OK();
  }
  ISAM_RETURN_IF_ERROR(d.Remap());

  // Scan from the durable point to the first slot that does not check out,
  // and take of that tail what the open rules of table/sync_group.h say
  // (i-iv there): held past the own bound, dropped, or whole.
  const bool group_mode = options.shared_sequence != nullptr;
  const DataHeader& h = d.header;
  d.opened = ViewGroup(h, options.boot_id);
  d.recovering = group_mode && !h.clean && h.version >= kDataVersionGroups &&
                 !AllZero(h.group_id, kGroupIdLength);
  const bool hold = d.recovering && !d.opened.same_boot;
  const uint64_t bound = d.opened.own_bound;
  d.durable_slots = h.durable_slots;
  d.slot_count = d.durable_slots;
  if (h.tombstones_known) {
    d.tombstones = h.durable_tombstones;
    d.tombstones_counted_to = h.durable_slots;
  }
  d.durable_sequence = h.durable_sequence;
  d.last_sequence = h.durable_sequence;
  d.next_record_id = h.next_record_id;
  d.verified.Reset(room);
  uint64_t previous = d.last_sequence;
  for (uint64_t i = d.durable_slots; i < room; ++i) {
    const uint8_t* p = d.SlotAt(i);
    if (CheckSlot(h.pairing_id, h.slot_length, p) != nullptr) break;
    if (SlotSequence(p) <= previous) break;
    previous = SlotSequence(p);
    d.MarkVerified(i);
    if (hold && (d.held > 0 || previous > bound)) {
      ++d.held;
      continue;
    }
    d.last_sequence = previous;
    d.next_record_id = std::max<uint64_t>(d.next_record_id, uint64_t{SlotRecordId(p)} + 1);
    d.slot_count = i + 1;
  }
  d.highest_sequence = previous;
  d.recovered = !h.clean || d.slot_count > d.durable_slots || d.held > 0;
  if (group_mode && h.clean && h.version >= kDataVersionGroups && !d.opened.same_boot) {
    d.slot_count = d.durable_slots;
    d.last_sequence = d.durable_sequence;
    d.next_record_id = h.next_record_id;
  }
  if (group_mode) {
    uint64_t& counter = *options.shared_sequence;
    counter = std::max({counter, d.highest_sequence, h.group_sequence, h.prev_group_sequence});
  }
  if (options.before_write) {
    d.options.before_write = nullptr;  // it may refer to the caller's frame
    ISAM_RETURN_IF_ERROR(options.before_write(d.header.pairing_id, d.slot_count, d.last_sequence));
  }

  // A recovering file is left as it is until its group's recovery.
  if (!ro && !d.recovering) {
    // Cut the invalid tail off and make the log durable before the header
    // claims it, so stale slots past the end can never come back.
    const bool changed = d.slot_count != d.header.durable_slots || d.file_size != d.LogEnd();
    ISAM_RETURN_IF_ERROR(d.CutAtLogEnd());
    if (changed) ISAM_RETURN_IF_ERROR(d.file->Sync());
    d.durable_slots = d.slot_count;
    d.durable_sequence = d.last_sequence;
    if (group_mode) StampGroup(options.open_stamp, &d.header);
    // Marked not clean while open; synced at the next sync point.
    ISAM_RETURN_IF_ERROR(d.WriteHeader(false));
  }
  out->reset(new DataFile(std::move(impl)));
  return Status::OK();
}

Status DataFile::Impl::CutAtLogEnd() {
  if (file_size == LogEnd()) return Status::OK();
  // The view may not reach past the new end while the file shrinks.
  ISAM_RETURN_IF_ERROR(file->Map(0, &map));
  mapped = 0;
  // From here on every way out maps the log again or marks the file
  // unmapped: a reader must never meet the null view.
  Status cut = file->Truncate(LogEnd());
  if (cut.ok()) {
    file_size = LogEnd();
  } else {
    // A failed truncate may still have changed the size; learn it.
    uint64_t size = 0;
    if (file->Size(&size).ok()) file_size = size;
  }
  Status mapped_again =
      file_size < LogEnd()
          ? Status::IoError(path + ": the file ends before its log (" + std::to_string(file_size) +
                            " bytes) after a failed truncate")
          : Remap();
  if (!mapped_again.ok()) {
    unmapped = true;
    unmapped_cause = path + ": not mapped after a cut: " + mapped_again.ToString();
    Disable(unmapped_cause);
    return Unreadable();
  }
  return cut;
}

Status DataFile::Impl::Unreadable() const {
  if (closed) return Status::Error(ISAM_BAD_ARGUMENT, path + ": closed");
  return Status::Error(ISAM_IO_ERROR, unmapped_cause);
}

Status DataFile::TrimReservation() {
  Impl& d = *impl_;
  if (d.closed || d.options.read_only || d.recovering || d.write_disabled) return Status::OK();
  if (d.slot_count != d.durable_slots || d.file_size == d.LogEnd()) return Status::OK();
  ISAM_RETURN_IF_ERROR(d.CutAtLogEnd());
  Status st = d.file->Sync();
  if (!st.ok()) {
    d.Disable(d.path + ": sync failed: " + st.ToString());
    return Status::Error(st.code(), d.disabled_cause);
  }
  return Status::OK();
}

Status DataFile::TakeInHeld(uint64_t limit) {
  Impl& d = *impl_;
  if (!d.recovering) return Status::OK();
  if (d.unmapped) return d.Unreadable();  // an earlier attempt lost the view
  const uint64_t end = d.slot_count + d.held;
  for (uint64_t i = d.slot_count; i < end; ++i) {
    const uint8_t* p = d.SlotAt(i);
    if (SlotSequence(p) > limit) break;
    d.last_sequence = SlotSequence(p);
    d.next_record_id = std::max<uint64_t>(d.next_record_id, uint64_t{SlotRecordId(p)} + 1);
    d.slot_count = i + 1;
  }
  d.held = 0;
  if (d.options.read_only) return Status::OK();
  // Cut after the last slot taken and make the log durable: a tail that a
  // dead process left in the page cache becomes durable here too.
  ISAM_RETURN_IF_ERROR(d.CutAtLogEnd());
  ISAM_RETURN_IF_ERROR(d.file->Sync());
  d.durable_slots = d.slot_count;
  d.durable_sequence = d.last_sequence;
  return Status::OK();
}

Status DataFile::FinishRecovery(const GroupStamp& stamp, const uint8_t* prev_group,
                                uint64_t prev_sequence) {
  Impl& d = *impl_;
  if (!d.recovering) return Status::OK();
  d.recovering = false;
  if (d.options.read_only) return Status::OK();
  StampGroup(stamp, &d.header);
  std::memcpy(d.header.prev_group_id, prev_group, kGroupIdLength);
  d.header.prev_group_sequence = prev_sequence;
  Status st = d.WriteHeader(false);
  if (st.ok()) st = d.file->Sync();
  if (!st.ok()) d.Disable(d.path + ": recovery header not written: " + st.ToString());
  return st;
}

Status DataFile::Close() {
  Impl& d = *impl_;
  if (d.closed) return d.close_status;
  d.closed = true;
  if (d.options.read_only || d.write_disabled || d.recovering) {
    // A recovering file is left as its group's recovery found it.
    d.file.reset();
    if (d.write_disabled) d.close_status = d.DisabledStatus();
    return d.close_status;
  }
  // Slots the last sync point made durable need no second sync here; the
  // clean header's own sync below covers the cut and the header.
  Status st = d.slot_count == d.durable_slots ? Status::OK() : d.file->Sync();
  if (!st.ok()) {
    d.Disable(d.path + ": sync failed: " + st.ToString());
    d.file.reset();
    d.close_status = st;
    return st;
  }
  d.durable_slots = d.slot_count;
  d.durable_sequence = d.last_sequence;
  // Counted while the slots are still mapped: the clean header records it.
  (void)d.TombstonesBelow(d.durable_slots);
  auto finish = [&]() -> Status {
    ISAM_RETURN_IF_ERROR(d.file->Map(0, &d.map));
    d.mapped = 0;
    if (d.file_size != d.LogEnd()) ISAM_RETURN_IF_ERROR(d.file->Truncate(d.LogEnd()));
    d.file_size = d.LogEnd();
    ISAM_RETURN_IF_ERROR(d.WriteHeader(true));
    return d.file->Sync();
  };
  d.close_status = finish();
  d.file.reset();
  return d.close_status;
}

DataFile::DataFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataFile::~DataFile() = default;

const TableSchema& DataFile::schema() const { return impl_->header.schema; }
const uint8_t* DataFile::pairing_id() const { return impl_->header.pairing_id; }
uint32_t DataFile::slot_length() const { return impl_->header.slot_length; }
uint64_t DataFile::slot_count() const { return impl_->slot_count; }
uint64_t DataFile::last_sequence() const { return impl_->last_sequence; }
uint32_t DataFile::next_record_id() const {
  return impl_->next_record_id >= kNoMoreIds ? 0 : static_cast<uint32_t>(impl_->next_record_id);
}
uint32_t DataFile::last_record_id() const {
  return static_cast<uint32_t>(std::min(impl_->next_record_id, kNoMoreIds) - 1);
}
uint64_t DataFile::file_bytes() const { return impl_->file_size; }
bool DataFile::recovered() const { return impl_->recovered; }
bool DataFile::write_disabled() const { return impl_->write_disabled; }
Status DataFile::DisabledStatus() const { return impl_->DisabledStatus(); }
bool DataFile::recovering() const { return impl_->recovering; }
const GroupView& DataFile::opened_group() const { return impl_->opened; }
bool DataFile::has_unsynced() const { return impl_->slot_count != impl_->durable_slots; }
uint32_t DataFile::writes_since_sync() const { return impl_->writes_since_sync; }

}  // namespace isam
