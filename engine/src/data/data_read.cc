// Reading slots back: Read and Scan verify a slot's checksum the first
// time it is touched in an open, Verify checks everything every time.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "data/data_file_impl.h"
#include "util/parallel.h"

namespace isam {

// The bit is set only after the check passes, so a damaged slot is checked again, and fails again,
// each time it is touched.
Status DataFile::Impl::VerifyOnce(uint64_t slot, const uint8_t* p) {
  if (IsVerified(slot)) return Status::OK();
  if (const char* why = CheckSlot(header.pairing_id, header.slot_length, p))
    return Status::Corrupt(path + ": slot " + std::to_string(slot) + ": " + why);
  MarkVerified(slot);
  return Status::OK();
}

// On success the image points into the mapping and is not a copy, so it must not be used once the
// file is closed or its log is cut and mapped again. On failure neither output is written.
Status DataFile::Read(uint64_t slot, const uint8_t** image, uint32_t* record_id) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  // The bound is slot_count, not durable_slots, so slots appended since the last sync can be read
  // too.
  if (slot >= d.slot_count)
    return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": no slot " + std::to_string(slot));
  const uint8_t* p = d.SlotAt(slot);
  // A slot that crosses a cache line (most do: they are multiples of 8
  // bytes, not of 64) would miss twice, one miss after the other; asking
  // for its last line first makes them overlap.
  __builtin_prefetch(p + d.header.slot_length - 1);
  if (!d.IsVerified(slot)) ISAM_RETURN_IF_ERROR(d.VerifyOnce(slot, p));
  // No key entry points at a tombstone; one that does is damage.
  if (SlotIsTombstone(p))
    return Status::Corrupt(d.path + ": slot " + std::to_string(slot) +
                           " is a tombstone, not a record image");
  *image = p + kSlotHeaderLength;
  *record_id = SlotRecordId(p);
  return Status::OK();
}

// Only a hint: it checks no checksum and reports nothing, and a slot out of range is ignored. The
// offset counts from the start of the record image, after the slot header.
void DataFile::Prefetch(uint64_t slot, size_t offset, size_t length) const {
  const Impl& d = *impl_;
  if (d.closed || d.unmapped || slot >= d.slot_count) return;
  const uint8_t* p = d.SlotAt(slot);
  __builtin_prefetch(p);
  const uint8_t* from = p + kSlotHeaderLength + offset;
  __builtin_prefetch(from);
  __builtin_prefetch(from + length - 1);
  // Touches the start of each further page the range reaches. With from 4000 bytes into a page and
  // a length of 10000, off takes 96, 4192 and 8288; with from on a page boundary it starts at
  // 4096, as the first page was asked for above.
  for (size_t off = 4096 - (reinterpret_cast<uintptr_t>(from) & 4095); off < length; off += 4096)
    __builtin_prefetch(from + off);
}

Status DataFile::Scan(
    const std::function<Status(uint64_t slot, uint32_t record_id, const uint8_t* image)>& fn) {
  // With a single run the slots come in log order, and the first error from fn ends the scan and
  // is returned.
  return ScanParallel(1, [&](unsigned, uint64_t slot, uint32_t record_id, const uint8_t* image) {
    return fn(slot, record_id, image);
  });
}

// A first at or past the end of the log makes no calls and returns OK.
Status DataFile::ScanTail(
    uint64_t first, const std::function<Status(uint64_t slot, uint32_t record_id,
                                               const uint8_t* image, uint64_t previous)>& fn) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  for (uint64_t i = first; i < d.slot_count; ++i) {
    const uint8_t* p = d.SlotAt(i);
    ISAM_RETURN_IF_ERROR(d.VerifyOnce(i, p));
    const uint32_t back = SlotBack(p);
    // The slot stores a distance back, not a slot number: at slot 10 a back of 3 gives slot 7 and
    // 10 gives slot 0, while 11 would fall before the log and so counts as unknown.
    const uint64_t previous = back == 0                         ? kPreviousNone
                              : back == kBackTooFar || back > i ? kPreviousUnknown
                                                                : i - back;
    ISAM_RETURN_IF_ERROR(
        fn(i, SlotRecordId(p), SlotIsTombstone(p) ? nullptr : p + kSlotHeaderLength, previous));
  }
  return Status::OK();
}

// Unlike Read, this answers for a tombstone as well.
Status DataFile::SequenceOf(uint64_t slot, uint64_t* sequence) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  if (slot >= d.slot_count)
    return Status::Error(ISAM_BAD_ARGUMENT, d.path + ": no slot " + std::to_string(slot));
  const uint8_t* p = d.SlotAt(slot);
  ISAM_RETURN_IF_ERROR(d.VerifyOnce(slot, p));
  *sequence = SlotSequence(p);
  return Status::OK();
}

// The calls of different runs may overlap, so fn must keep what it changes apart by run number or
// guard it. An error ends only its own run; the others go on to their end or their own first
// error.
Status DataFile::ScanParallel(
    unsigned runs, const std::function<Status(unsigned run, uint64_t slot, uint32_t record_id,
                                              const uint8_t* image)>& fn) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  const uint64_t count = d.slot_count;
  if (runs < 1) runs = 1;
  // Ranges are whole words of the verified bitmap, so each run writes
  // only its own words; the bitmap is sized for them all beforehand.
  if (count > 0 && !d.verified.Grow((count - 1) / 64 + 1))
    return Status::Error(
        ISAM_NO_MEMORY, d.path + ": no memory for the bits of " + std::to_string(count) + " slots");
  const uint64_t words = (count + 63) / 64;
  // Rounded up to whole words: 1000 slots are 16 words, so 3 runs get 384 slots each and the last
  // stops at 1000. With more runs than words, the min calls below leave the surplus runs empty.
  const uint64_t per_run = (words + runs - 1) / runs * 64;
  std::vector<Status> outcome(runs);
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned run) {
    const uint64_t begin = std::min(count, per_run * run);
    const uint64_t end = std::min(count, begin + per_run);
    for (uint64_t i = begin; i < end; ++i) {
      const uint8_t* p = d.SlotAt(i);
      Status st = d.VerifyOnce(i, p);
      if (st.ok())
        st = fn(run, i, SlotRecordId(p), SlotIsTombstone(p) ? nullptr : p + kSlotHeaderLength);
      if (!st.ok()) {
        outcome[run] = st;
        return;
      }
    }
  }));
  // Each run stops at its first failure, so the first one found here is that of the lowest failing
  // slot.
  for (const Status& st : outcome) {
    if (!st.ok()) return st;  // runs are in slot order
  }
  return Status::OK();
}

Status DataFile::ScanSalvaging(
    const std::function<Status(uint64_t slot, uint32_t record_id, const uint8_t* image)>& good,
    const std::function<Status(uint64_t slot, uint32_t claimed_id, const char* why)>& bad) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  for (uint64_t i = 0; i < d.slot_count; ++i) {
    const uint8_t* p = d.SlotAt(i);
    if (!d.IsVerified(i)) {
      if (const char* why = CheckSlot(d.header.pairing_id, d.header.slot_length, p)) {
        // The record number comes from a slot that failed its check, so it is a claim and may be
        // wrong. An error from either callback ends the scan; damage alone does not.
        ISAM_RETURN_IF_ERROR(bad(i, SlotRecordId(p), why));
        continue;
      }
      d.MarkVerified(i);
    }
    ISAM_RETURN_IF_ERROR(
        good(i, SlotRecordId(p), SlotIsTombstone(p) ? nullptr : p + kSlotHeaderLength));
  }
  return Status::OK();
}

// The verified bits are neither consulted nor set. The reported location is a byte offset for a
// header copy but a slot number for a slot.
Status DataFile::Verify(
    const std::function<void(uint64_t location, const std::string& message)>& report) {
  Impl& d = *impl_;
  if (d.closed || d.unmapped) return d.Unreadable();
  uint64_t findings = 0;
  auto note = [&](uint64_t where, const std::string& what) {
    ++findings;
    report(where, what);
  };

  // Both header copies, through the file rather than the mapping.
  static const char* const kCopyName[2] = {"A", "B"};
  for (int c = 0; c < 2; ++c) {
    uint8_t buf[kHeaderLength];
    size_t got = 0;
    const uint64_t at = static_cast<uint64_t>(c) * kHeaderLength;
    Status st = d.file->Read(at, buf, sizeof buf, &got);
    DataHeader h;
    if (st.ok()) st = DecodeHeader(buf, got, &h);
    // A live writer may be writing this copy at this moment: read it again.
    if (d.live && st.is(ISAM_CORRUPT) && d.file->Read(at, buf, sizeof buf, &got).ok())
      st = DecodeHeader(buf, got, &h);
    if (!st.ok()) {
      note(at, std::string("header copy ") + kCopyName[c] + ": " + st.ToString());
    } else if (std::memcmp(h.pairing_id, d.header.pairing_id, kPairingIdLength) != 0 ||
               !(h.schema == d.header.schema)) {
      note(at, std::string("header copy ") + kCopyName[c] + ": disagrees with the other copy");
    } else if (h.durable_slots > d.slot_count && !d.live) {  // a live writer is ahead
      note(at, std::string("header copy ") + kCopyName[c] + ": durable point past the log end");
    }
  }

  uint64_t previous = 0;
  // Record numbers deleted so far along the log: a number is never written
  // again after its tombstone.
  std::unordered_set<uint32_t> deleted;
  for (uint64_t i = 0; i < d.slot_count; ++i) {
    const uint8_t* p = d.SlotAt(i);
    const std::string where = "slot " + std::to_string(i) + ": ";
    if (const char* why = CheckSlot(d.header.pairing_id, d.header.slot_length, p)) {
      note(i, where + why);
      // Skipping here leaves previous and deleted as they were, so a damaged slot's bytes cannot
      // cause findings against later slots.
      continue;
    }
    if (SlotSequence(p) <= previous) note(i, where + "sequence number does not increase");
    if (SlotRecordId(p) >= d.next_record_id) note(i, where + "record id past the next record id");
    const uint32_t id = SlotRecordId(p);
    if (deleted.count(id) != 0)
      note(i, where + (SlotIsTombstone(p)
                           ? "record " + std::to_string(id) + " deleted twice"
                           : "image of record " + std::to_string(id) + " after its tombstone"));
    else if (SlotIsTombstone(p))
      deleted.insert(id);
    // Taken even after a drop: for sequences 5, 9, 7, 8 only the 7 is reported.
    previous = SlotSequence(p);
  }
  if (findings == 0) return Status::OK();
  return Status::Corrupt(d.path + ": " + std::to_string(findings) + " finding(s)");
}

}  // namespace isam
