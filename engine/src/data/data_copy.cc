// The copy of a log prefix (data_copy.h): the source is read in runs of
// whole slots, each slot checked against the source's pairing id and
// re-salted with the copy's, and written behind two fresh header copies.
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

Status CopySlots(const DataPrefix& prefix, File* out,
                 const uint8_t new_pairing_id[kPairingIdLength], const CopyProgressFn& progress) {
  const uint32_t slot_length = prefix.slot_length;
  const uint64_t per_run = std::max<uint64_t>(1, kRunBytes / slot_length);
  std::vector<uint8_t> buf(per_run * slot_length);
  uint64_t previous_sequence = 0;
  for (uint64_t first = 0; first < prefix.slots; first += per_run) {
    const uint64_t n = std::min(per_run, prefix.slots - first);
    const uint64_t offset = kSlotsOffset + first * slot_length;
    const size_t bytes = static_cast<size_t>(n * slot_length);
    size_t got = 0;
    ISAM_RETURN_IF_ERROR(prefix.file->Read(offset, buf.data(), bytes, &got));
    if (got != bytes)
      return Status::Corrupt(prefix.path + ": file ends inside slot " +
                             std::to_string(first + got / slot_length) + " of the copy");
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t* p = buf.data() + i * slot_length;
      const uint64_t slot = first + i;
      if (const char* why = CheckSlot(prefix.pairing_id, slot_length, p))
        return Status::Corrupt(prefix.path + ": slot " + std::to_string(slot) + ": " + why);
      const uint64_t sequence = SlotSequence(p);
      if (sequence <= previous_sequence)
        return Status::Corrupt(prefix.path + ": slot " + std::to_string(slot) +
                               ": sequence number not above the one before");
      previous_sequence = sequence;
      ResaltSlot(new_pairing_id, slot_length, p);
    }
    ISAM_RETURN_IF_ERROR(out->Write(offset, buf.data(), bytes));
    // Written back as it goes, so the final sync does not put the whole
    // copy on the device at once, in front of the host's own sync points.
    out->StartWriteback(offset, bytes);
    if (progress) progress(first + n);
  }
  if (previous_sequence != prefix.last_sequence)
    return Status::Corrupt(prefix.path + ": the copied log does not end at sequence number " +
                           std::to_string(prefix.last_sequence));
  return Status::OK();
}

}  // namespace

Status WriteDataCopy(Env* env, const DataPrefix& prefix, const std::string& path,
                     const uint8_t new_pairing_id[kPairingIdLength],
                     const CopyProgressFn& progress) {
  std::unique_ptr<File> out;
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kCreatePrivate, &out));
  auto write = [&]() -> Status {
    ISAM_RETURN_IF_ERROR(out->Lock(true));
    DataHeader h;
    h.record_length = prefix.schema.record_length;
    h.slot_length = prefix.slot_length;
    std::memcpy(h.pairing_id, new_pairing_id, kPairingIdLength);
    h.durable_slots = prefix.slots;
    h.durable_sequence = prefix.last_sequence;
    h.next_record_id = prefix.next_record_id;
    h.clean = true;
    h.schema = prefix.schema;
    uint8_t header[kHeaderLength];
    for (uint64_t copy = 0; copy < 2; ++copy) {
      h.generation = copy + 1;
      EncodeHeader(h, header);
      ISAM_RETURN_IF_ERROR(out->Write(copy * kHeaderLength, header, sizeof header));
    }
    ISAM_RETURN_IF_ERROR(CopySlots(prefix, out.get(), new_pairing_id, progress));
    return out->Sync();
  };
  Status st = write();
  out.reset();
  if (!st.ok()) env->Remove(path).IgnoreError();
  return st;
}

}  // namespace isam
