// Rebuilding the index from the data file: a scan finds each record's
// newest image, then the key values are taken from those, sorted per key
// and loaded into the trees bottom-up (IndexBuild, index_build.h).  The
// scan, the key values and the sorts run on transient worker threads.
#include <algorithm>
#include <atomic>
#include <vector>

#include "table/index_build.h"
#include "table/index_keeper.h"
#include "table/live_records.h"
#include "util/parallel.h"

namespace isam {

namespace {
// Marks a newest slot that is a tombstone while the scan runs; such a
// record is deleted and its entry becomes 0 once the scan is done.
constexpr uint64_t kTombstoneBit = uint64_t{1} << 63;
}  // namespace

// The scan of a strict rebuild: newest[id] (sized for the header's next
// record number, grown for numbers past it) becomes the newest slot of
// record id plus one, 0 when that slot is the record's tombstone; the
// first slot that does not check out fails it.
Status IndexKeeper::NewestSlots(DataFile* data, std::vector<uint64_t>* newest_out) {
  std::vector<uint64_t>& newest = *newest_out;
  const unsigned wanted = options_.rebuild_threads;
  const unsigned scan_runs = RunsFor(data->slot_count(), 1u << 16, wanted);
  std::vector<uint32_t> beyond(scan_runs, 0);  // per run: highest record id past `newest`
  ISAM_RETURN_IF_ERROR(data->ScanParallel(
      scan_runs, [&](unsigned run, uint64_t slot, uint32_t id, const uint8_t* image) {
        if (id >= newest.size()) {
          beyond[run] = std::max(beyond[run], id);
          return Status::OK();
        }
        // Runs hold disjoint slot ranges, but an id may have slots in
        // several: the highest slot wins, image or tombstone.
        const uint64_t mine = (slot + 1) | (image == nullptr ? kTombstoneBit : 0);
        std::atomic_ref<uint64_t> at(newest[id]);
        uint64_t seen = at.load(std::memory_order_relaxed);
        while ((seen & ~kTombstoneBit) < slot + 1 &&
               !at.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
        }
        return Status::OK();
      }));
  const uint32_t past = *std::max_element(beyond.begin(), beyond.end());
  if (past > 0) {
    // Record numbers past the header's next one (only a damaged header
    // leaves them): one more pass, in log order, for just those.
    const size_t known = newest.size();
    newest.resize(size_t{past} + 1, 0);
    ISAM_RETURN_IF_ERROR(data->Scan([&](uint64_t slot, uint32_t id, const uint8_t* image) {
      if (id >= known) newest[id] = (slot + 1) | (image == nullptr ? kTombstoneBit : 0);
      return Status::OK();
    }));
  }
  // A record whose newest slot is its tombstone was deleted.
  for (uint64_t& n : newest) {
    if ((n & kTombstoneBit) != 0) n = 0;
  }

  return Status::OK();
}

Status IndexKeeper::Rebuild(DataFile* data, const UnusableSlotFn& unusable) {
  // The scan verifies every slot and takes each record's newest slot: the
  // highest slot holding an image of it, as the log order says a later
  // image supersedes an earlier one.  A salvage takes them from
  // CollectLiveRecords instead, which skips and reports the slots that do
  // not check out.  newest[id] is the newest slot of record id plus one, 0
  // for none.
  std::vector<uint64_t> newest(size_t{data->next_record_id()}, 0);
  // Progress: one unit per slot scanned, then one per record for taking
  // the key values and one for loading them.
  const uint64_t slots = data->slot_count();
  progress_.Report(0, slots + 2 * uint64_t{newest.size()});
  if (unusable) {
    std::vector<LiveRecord> live;
    ISAM_RETURN_IF_ERROR(CollectLiveRecords(data, &live, unusable));
    if (!live.empty() && live.back().record_id >= newest.size())
      newest.resize(size_t{live.back().record_id} + 1, 0);
    for (const LiveRecord& r : live) newest[r.record_id] = r.slot + 1;
  } else {
    ISAM_RETURN_IF_ERROR(NewestSlots(data, &newest));
  }

  uint64_t records = 0;
  if (progress_.wanted()) {
    for (const uint64_t n : newest) records += n != 0 ? 1 : 0;
  }
  progress_.Report(slots, slots + 2 * records);

  IndexBuild build(data, file_.get(), schema_, options_.rebuild_threads, newest, data_path_);
  ISAM_RETURN_IF_ERROR(build.Extract());
  progress_.Report(slots + records, slots + 2 * records);
  ISAM_RETURN_IF_ERROR(build.SortAndBuild());
  ISAM_RETURN_IF_ERROR(build.Install());
  progress_.Report(slots + 2 * records, slots + 2 * records);
  // The pages went straight to the file; nothing is left in the cache.  No
  // sync here: the header on disk still says the index is not clean, so a
  // crash before the next close rebuilds it again, and the close syncs.
  rebuilt_ = true;
  return Status::OK();
}

}  // namespace isam
