/*
 * Boils a scan of the log down to one entry per record number, a later slot overwriting an earlier
 * one, then turns the entries into a list of records or a mark per slot. Both results therefore
 * depend on slots arriving in log order. A salvage also judges the slots that failed, but after
 * the scan, since a good slot further on can change the verdict.
 */
#include "table/live_records.h"

#include <algorithm>
#include <limits>

namespace isam {
namespace {

constexpr uint64_t kNone = NewestSlots::kNone;
constexpr uint64_t kTombstoneBit = NewestSlots::kTombstoneBit;

// `why` is kept as a bare pointer and read after the scan, so its text must outlast the callback
// that passed it.
struct BadSlot {
  uint64_t slot;
  uint32_t claimed_id;
  const char* why;
};

}  // namespace

Status CollectLiveRecords(DataFile* data, std::vector<LiveRecord>* out,
                          const UnusableSlotFn& unusable) {
  NewestSlots seen(data->next_record_id());
  std::vector<uint64_t>& newest = seen.slots();
  auto good = [&](uint64_t slot, uint32_t id, const uint8_t* image) {
    seen.Seen(slot, id, image == nullptr);
    return Status::OK();
  };
  std::vector<BadSlot> bad;
  if (unusable) {
    ISAM_RETURN_IF_ERROR(
        data->ScanSalvaging(good, [&](uint64_t slot, uint32_t id, const char* why) {
          bad.push_back({slot, id, why});
          return Status::OK();
        }));
  } else {
    ISAM_RETURN_IF_ERROR(data->Scan(good));
  }

  // Record numbers a bad slot can plausibly claim: those the header has
  // given out (all of them once exhausted) and those good slots carry.
  const uint64_t limit = std::max<uint64_t>(uint64_t{data->last_record_id()} + 1, newest.size());
  // Entries are cleared after the loop so that each report sees the scan's result. With a good
  // image of record 3 in slot 5 and bad slots 7 and 9 both claiming it, both name slot 5; clearing
  // at once would make slot 9 report no image.
  std::vector<uint32_t> dropped;
  for (const BadSlot& b : bad) {
    std::string msg;
    const uint32_t r = b.claimed_id;
    if (r == 0 || r >= limit) {
      msg = std::string("slot ") + std::to_string(b.slot) + ": " + b.why +
            "; its record number field (" + std::to_string(r) + ") names no record of this table";
    } else {
      const std::string rec = "record " + std::to_string(r);
      // With all numbers given out, the entries start at one and grow as far as good slots reach,
      // so r can be under the limit yet past them.
      const uint64_t s = r < newest.size() ? newest[r] : kNone;
      msg = std::string("slot ") + std::to_string(b.slot) + " claims " + rec + ": " + b.why + "; ";
      // kNone has the tombstone bit set too, so it must be ruled out first.
      if (s != kNone && (s & kTombstoneBit) != 0) {
        // A deleted number is never written again, so a bad slot after
        // the tombstone holds no newer image: the record stays deleted.
        const uint64_t t = s & ~kTombstoneBit;
        msg += rec + " deleted (tombstone in slot " + std::to_string(t) + ")" +
               (t > b.slot ? ", superseded" : ", stays deleted");
      } else if (s == kNone) {
        msg += rec + " has no image that checks out, left out";
      } else if (s > b.slot) {
        msg += "superseded by slot " + std::to_string(s) + ", " + rec + " kept";
      } else {
        msg += rec + " left out (older image in slot " + std::to_string(s) + " not used)";
        dropped.push_back(r);
      }
    }
    unusable(b.slot, msg);
  }
  for (uint32_t r : dropped) newest[r] = kNone;

  seen.List(out);
  return Status::OK();
}

Status MarkLiveSlots(const DataPrefix& prefix, std::vector<bool>* live,
                     const CopyProgressFn& progress) {
  // A prefix whose numbers are all given out says 2^32: sized as it goes.
  const bool exhausted = prefix.next_record_id > std::numeric_limits<uint32_t>::max();
  // Sizing for 2^32 numbers at 8 bytes each would take 32 GiB up front.
  NewestSlots seen(exhausted ? 0 : prefix.next_record_id);
  ISAM_RETURN_IF_ERROR(ScanPrefix(
      prefix,
      [&](uint64_t slot, uint32_t id, bool tombstone) {
        seen.Seen(slot, id, tombstone);
        return Status::OK();
      },
      progress));
  live->assign(prefix.slots, false);
  seen.Mark(live);
  return Status::OK();
}

// Indexes `live` unchecked, so it must already cover every slot scanned.
void NewestSlots::Mark(std::vector<bool>* live) const {
  for (size_t id = 1; id < newest_.size(); ++id) {
    if (newest_[id] != kNone && (newest_[id] & kTombstoneBit) == 0) (*live)[newest_[id]] = true;
  }
}

void NewestSlots::List(std::vector<LiveRecord>* out) const {
  out->clear();
  for (size_t id = 1; id < newest_.size(); ++id) {
    if (newest_[id] != kNone && (newest_[id] & kTombstoneBit) == 0)
      out->push_back({static_cast<uint32_t>(id), newest_[id]});
  }
}

}  // namespace isam
