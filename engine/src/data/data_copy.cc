// The copy of a log prefix (data_copy.h): the source is read in runs of
// whole slots and each slot checked against the source's pairing id, once
// by the scan and again as the copy reads the slots it keeps, which are
// re-salted with the copy's pairing id and written behind two fresh
// header copies.
#include "data/data_copy.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "data/data_file_impl.h"
#include "data/data_format.h"

namespace isam {

Status DataFile::CapturePrefix(DataPrefix* out) {
  const Impl& d = *impl_;
  out->path = d.path;
  out->schema = d.header.schema;
  out->slot_length = d.header.slot_length;
  std::memcpy(out->pairing_id, d.header.pairing_id, kPairingIdLength);
  out->slots = d.slot_count;
  out->last_sequence = d.last_sequence;
  out->next_record_id = d.next_record_id;
  FileStat stat;
  ISAM_RETURN_IF_ERROR(d.file->Stat(&stat));
  out->mode = stat.mode & 0666;
  // The kernel's name of the open file itself, so that a name changed
  // since the open cannot lead to another file.
  std::string real;
  ISAM_RETURN_IF_ERROR(d.file->RealPath(&real));
  return d.env->Open(real, OpenMode::kExistingReadOnlyNoFollow, &out->file);
}

namespace {

// Slots read and written per run: about 4 MiB.
constexpr uint64_t kRunBytes = uint64_t{4} << 20;

uint64_t SlotsPerRun(uint32_t slot_length) {
  return std::max<uint64_t>(1, kRunBytes / slot_length);
}

// Reads slots [first, first + n) of the prefix into buf.
Status ReadSlots(const DataPrefix& prefix, uint64_t first, uint64_t n, uint8_t* buf) {
  const uint64_t offset = kSlotsOffset + first * prefix.slot_length;
  const size_t bytes = static_cast<size_t>(n * prefix.slot_length);
  size_t got = 0;
  ISAM_RETURN_IF_ERROR(prefix.file->Read(offset, buf, bytes, &got));
  if (got != bytes)
    return Status::Corrupt(prefix.path + ": file ends inside slot " +
                           std::to_string(first + got / prefix.slot_length) + " of the copy");
  return Status::OK();
}

// Checks the slot at p, slot `slot` of the prefix, and that its sequence
// number is above *previous, which it then becomes.
Status CheckPrefixSlot(const DataPrefix& prefix, uint64_t slot, const uint8_t* p,
                       uint64_t* previous) {
  if (const char* why = CheckSlot(prefix.pairing_id, prefix.slot_length, p))
    return Status::Corrupt(prefix.path + ": slot " + std::to_string(slot) + ": " + why);
  const uint64_t sequence = SlotSequence(p);
  if (sequence <= *previous)
    return Status::Corrupt(prefix.path + ": slot " + std::to_string(slot) +
                           ": sequence number not above the one before");
  *previous = sequence;
  return Status::OK();
}

// Copies the slots marked in `keep` into `out` behind the header copies,
// each one moved down to its place in the copy, its back distance cleared
// and re-salted.  *copied and *last_sequence receive how many there were
// and the last one's sequence number.
Status CopySlots(const DataPrefix& prefix, const std::vector<bool>& keep, File* out,
                 const uint8_t new_pairing_id[kPairingIdLength], const CopyProgressFn& progress,
                 uint64_t* copied, uint64_t* last_sequence) {
  if (keep.size() != prefix.slots)
    return Status::Error(ISAM_BAD_ARGUMENT,
                         prefix.path + ": the slots to copy are not the prefix's");
  const uint32_t slot_length = prefix.slot_length;
  const uint64_t per_run = SlotsPerRun(slot_length);
  std::vector<uint8_t> buf(per_run * slot_length);
  uint64_t previous_sequence = 0;
  uint64_t written = 0;  // slots of the copy so far
  for (uint64_t first = 0; first < prefix.slots; first += per_run) {
    const uint64_t end = std::min(first + per_run, prefix.slots);
    // Only the stretch from the first slot kept to the last one is read.
    uint64_t from = first;
    while (from < end && !keep[from]) ++from;
    uint64_t to_slot = end;
    while (to_slot > from && !keep[to_slot - 1]) --to_slot;
    if (from < to_slot) {
      ISAM_RETURN_IF_ERROR(ReadSlots(prefix, from, to_slot - from, buf.data()));
      uint8_t* to = buf.data();
      for (uint64_t slot = from; slot < to_slot; ++slot) {
        if (!keep[slot]) continue;
        const uint8_t* p = buf.data() + (slot - from) * slot_length;
        ISAM_RETURN_IF_ERROR(CheckPrefixSlot(prefix, slot, p, &previous_sequence));
        if (SlotIsTombstone(p))
          return Status::Error(ISAM_BAD_ARGUMENT, prefix.path + ": slot " + std::to_string(slot) +
                                                      " is a tombstone, not a live image");
        if (to != p) std::memmove(to, p, slot_length);
        PutU32(to + data_slot::kBack.offset, 0);
        ResaltSlot(new_pairing_id, slot_length, to);
        to += slot_length;
      }
      const uint64_t offset = kSlotsOffset + written * slot_length;
      const size_t bytes = static_cast<size_t>(to - buf.data());
      ISAM_RETURN_IF_ERROR(out->Write(offset, buf.data(), bytes));
      // Written back as it goes, so the final sync does not put the whole
      // copy on the device at once, in front of the host's own sync points.
      out->StartWriteback(offset, bytes);
      written += bytes / slot_length;
    }
    if (progress) progress(end);
  }
  *copied = written;
  *last_sequence = previous_sequence;
  return Status::OK();
}

}  // namespace

Status ScanPrefix(const DataPrefix& prefix, const PrefixSlotFn& fn,
                  const CopyProgressFn& progress) {
  const uint32_t slot_length = prefix.slot_length;
  const uint64_t per_run = SlotsPerRun(slot_length);
  std::vector<uint8_t> buf(per_run * slot_length);
  uint64_t previous_sequence = 0;
  for (uint64_t first = 0; first < prefix.slots; first += per_run) {
    const uint64_t n = std::min(per_run, prefix.slots - first);
    ISAM_RETURN_IF_ERROR(ReadSlots(prefix, first, n, buf.data()));
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* p = buf.data() + i * slot_length;
      ISAM_RETURN_IF_ERROR(CheckPrefixSlot(prefix, first + i, p, &previous_sequence));
      ISAM_RETURN_IF_ERROR(fn(first + i, SlotRecordId(p), SlotIsTombstone(p)));
    }
    if (progress) progress(first + n);
  }
  // An empty log has no slot to end on: its last sequence number may still
  // be above zero (a compaction that kept no record numbers its next slot
  // after the group's counter).
  if (prefix.slots != 0 && previous_sequence != prefix.last_sequence)
    return Status::Corrupt(prefix.path + ": the copied log does not end at sequence number " +
                           std::to_string(prefix.last_sequence));
  return Status::OK();
}

Status WriteDataCopy(Env* env, const DataPrefix& prefix, const std::vector<bool>& keep,
                     const std::string& path, const uint8_t new_pairing_id[kPairingIdLength],
                     const CopyProgressFn& progress) {
  std::unique_ptr<File> out;
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kCreatePrivate, &out));
  auto write = [&]() -> Status {
    ISAM_RETURN_IF_ERROR(out->Lock(true));
    uint64_t copied = 0, last_sequence = 0;
    ISAM_RETURN_IF_ERROR(
        CopySlots(prefix, keep, out.get(), new_pairing_id, progress, &copied, &last_sequence));
    // The header copies go in once the slots are written: they name the
    // last slot's sequence number.  One sync covers both.
    DataHeader h;
    h.record_length = prefix.schema.record_length;
    h.slot_length = prefix.slot_length;
    std::memcpy(h.pairing_id, new_pairing_id, kPairingIdLength);
    h.durable_slots = copied;
    h.durable_sequence = last_sequence;
    h.next_record_id = prefix.next_record_id;
    h.clean = true;
    h.durable_tombstones = 0;  // only live images are copied
    h.tombstones_known = true;
    h.schema = prefix.schema;
    uint8_t header[kHeaderLength];
    for (uint64_t copy = 0; copy < 2; ++copy) {
      h.generation = copy + 1;
      EncodeHeader(h, header);
      ISAM_RETURN_IF_ERROR(out->Write(copy * kHeaderLength, header, sizeof header));
    }
    return out->Sync();
  };
  Status st = write();
  out.reset();
  if (!st.ok()) env->Remove(path).IgnoreError();
  return st;
}

}  // namespace isam
