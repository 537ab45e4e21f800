// DataFile: the live view of a read-only open beside a writer (data_file.h,
// Live view): the slots past the header's durable point, read with
// File::Read rather than through the mapping (which would reach past what
// the writer has finished), the view moved forward, the writer probed.
#include <algorithm>
#include <cstring>

#include "data/data_file_impl.h"
#include "io/lock_layout.h"

namespace isam {

namespace {

// Past the view, the first File::Read asks for this many bytes of slots
// (at least one slot), and each read after one whose slots all checked out
// for twice as many, up to the longest: an open or a refresh usually finds
// a few slots there, and a buffer sized for the longest read costs a
// zeroed allocation of that size per open (metadata slots are 19 KB).
constexpr uint64_t kFirstReadBytes = uint64_t{16} << 10;
constexpr uint64_t kLongestReadBytes = uint64_t{1} << 20;
// Slots this short are read first into a page on the stack: beside an
// idle writer that one read finds nothing past the view, and a buffer of
// the heap's would be fresh pages again at every open (the last close
// gave the heap's free memory back).
constexpr uint64_t kStackReadBytes = 4096;

// Calls take(p) for each slot image read from `first` on until it returns
// false or the file ends.
template <typename Take>
Status ReadSlotsFrom(File* file, uint64_t first, uint32_t slot_length, std::vector<uint8_t>* buf,
                     Take&& take) {
  const uint64_t longest = std::max<uint64_t>(1, kLongestReadBytes / slot_length);
  uint64_t count = std::max<uint64_t>(1, kFirstReadBytes / slot_length);
  alignas(8) uint8_t page[kStackReadBytes];
  const bool on_stack = slot_length <= kStackReadBytes;
  if (on_stack) count = kStackReadBytes / slot_length;
  for (uint64_t slot = first;; slot += count, count = std::min(longest, 2 * count)) {
    uint8_t* at = page;
    if (slot != first || !on_stack) {
      buf->resize(count * slot_length);
      at = buf->data();
    }
    size_t got = 0;
    ISAM_RETURN_IF_ERROR(
        file->Read(kSlotsOffset + slot * slot_length, at, count * slot_length, &got));
    const uint64_t whole = got / slot_length;
    for (uint64_t i = 0; i < whole; ++i)
      if (!take(slot + i, at + i * slot_length)) return Status::OK();
    if (whole < count) return Status::OK();
  }
}

}  // namespace

Status DataFile::Impl::ReadPastView(uint64_t limit) {
  // The tail a machine's crash left (a header of another boot, not clean)
  // is its old group's to recover, which may drop what lies past the
  // file's own bound: a reader takes none of it.
  static constexpr uint8_t kNoGroup[kGroupIdLength] = {};
  if (!header.clean && !opened.same_boot &&
      std::memcmp(opened.group_id, kNoGroup, kGroupIdLength) != 0)
    limit = std::min(limit, opened.own_bound);
  ISAM_RETURN_IF_ERROR(ReadSlotsFrom(
      file.get(), slot_count, header.slot_length, &scratch, [&](uint64_t slot, const uint8_t* p) {
        if (CheckSlot(header.pairing_id, header.slot_length, p) != nullptr) return false;
        const uint64_t sequence = SlotSequence(p);
        if (sequence <= last_sequence || sequence > limit) return false;
        last_sequence = sequence;
        next_record_id = std::max<uint64_t>(next_record_id, uint64_t{SlotRecordId(p)} + 1);
        MarkVerified(slot);
        slot_count = slot + 1;
        return true;
      }));
  ISAM_RETURN_IF_ERROR(file->Size(&file_size));
  // The view only: the writer may cut its reservation past its log end.
  ISAM_RETURN_IF_ERROR(file->Map(LogEnd(), &map));
  mapped = LogEnd();
  return Status::OK();
}

bool DataFile::live() const { return impl_->live; }
uint64_t DataFile::view_cut() const { return impl_->live ? impl_->view_cut : 0; }

Status DataFile::ExtendView(uint64_t cut) {
  Impl& d = *impl_;
  if (!d.live || d.closed || cut <= d.view_cut) return Status::OK();
  d.view_cut = cut;
  return d.ReadPastView(cut);
}

Status DataFile::ReadCut(uint64_t* cut, uint8_t* group) {
  Impl& d = *impl_;
  if (d.closed) return d.Unreadable();
  DataHeader h;
  int copy = 0;
  // Both copies failing means both were read while being written, which
  // a second read does not meet again.
  Status st = ReadBestHeader(d.file.get(), d.path, &h, &copy);
  if (st.is(ISAM_CORRUPT)) st = ReadBestHeader(d.file.get(), d.path, &h, &copy);
  ISAM_RETURN_IF_ERROR(st);
  *cut = std::max(h.group_sequence, h.durable_sequence);
  std::memcpy(group, h.group_id, kGroupIdLength);
  return Status::OK();
}

Status DataFile::CountPastView(uint64_t* slots) {
  Impl& d = *impl_;
  *slots = 0;
  if (!d.live || d.closed) return Status::OK();
  uint64_t previous = d.last_sequence;
  std::vector<uint8_t> buf;
  return ReadSlotsFrom(d.file.get(), d.slot_count, d.header.slot_length, &buf,
                       [&](uint64_t, const uint8_t* p) {
                         if (CheckSlot(d.header.pairing_id, d.header.slot_length, p) != nullptr)
                           return false;
                         if (SlotSequence(p) <= previous) return false;
                         previous = SlotSequence(p);
                         ++*slots;
                         return true;
                       });
}

Status DataFile::ProbeWriter(bool* writer, uint64_t* pid) {
  Impl& d = *impl_;
  *writer = false;
  *pid = 0;
  if (d.file == nullptr) return d.Unreadable();
  ISAM_RETURN_IF_ERROR(
      d.file->FindLock(lock_layout::kWriterByte, 1, false, writer, nullptr, nullptr));
  if (!*writer) return Status::OK();
  bool named = false;
  uint64_t start = 0;
  ISAM_RETURN_IF_ERROR(d.file->FindLock(lock_layout::kWriterPidBase, lock_layout::kPidSpan, false,
                                        &named, &start, nullptr));
  if (named && start >= lock_layout::kWriterPidBase) *pid = start - lock_layout::kWriterPidBase;
  return Status::OK();
}

}  // namespace isam
