// IndexKeeper: bringing an index checkpoint up to the data file's log by
// replaying the slots after its mark.  The tail is taken in batches of
// consecutive slots; each batch's key operations (the values of a slot's
// previous image leave, the image's own enter) are gathered and applied in
// key order (replay_batch.h), and batches are applied in log order, so
// the trees end as a slot-by-slot replay would leave them.
#include <algorithm>

#include "table/index_keeper.h"
#include "table/replay_batch.h"

namespace isam {

namespace {

// Slots per batch: bounds the replay's memory at two operations per key
// for each of them (replay_batch.h has the bytes).
constexpr uint64_t kReplayBatchSlots = uint64_t{1} << 14;

}  // namespace

bool IndexKeeper::CanReplay(DataFile* data) const {
  if (options_.repair || in_memory_) return false;
  // A live reader replays whatever the tail: its held pages bound the cost.
  if (!data->live() && !ReplayPays(file_->mark().slot_count, data->slot_count())) return false;
  return MarkOnLog(file_.get(), data);
}

bool IndexKeeper::MarkOnLog(IndexFile* index, DataFile* data) {
  if (!CheckpointOf(*index, *data)) return false;
  const DataMark m = index->mark();
  // A mark past the log (the data file lost slots the checkpoint saw) or
  // not on a slot boundary of this log: the index is rebuilt.
  if (m.slot_count > data->slot_count()) return false;
  if (m.slot_count == 0) return m.last_sequence == 0;
  uint64_t sequence = 0;
  if (!data->SequenceOf(m.slot_count - 1, &sequence).ok()) return false;
  return sequence == m.last_sequence;
}

bool IndexKeeper::ReplayPays(uint64_t first, uint64_t end) {
  // A replay enters each slot's keys one at a time, several times the cost
  // per slot of the rebuild's sorted bulk load; past an eighth of the log
  // the rebuild is the quicker.
  return first <= end && (end - first) <= end / 8;
}

Status IndexKeeper::ReplayTail(IndexFile* index, DataFile* data, uint64_t first) {
  std::vector<uint16_t> lengths;
  for (const KeySchema& k : schema_.keys) lengths.push_back(k.length);
  // Each slot erases a previous image's values and enters its own.
  ReplayBatch batch(lengths, 2 * std::min(kReplayBatchSlots, data->slot_count() - first));
  uint64_t in_batch = 0;
  auto apply = [&]() -> Status {
    for (size_t k = 0; k < schema_.keys.size(); ++k)
      ISAM_RETURN_IF_ERROR(batch.Apply(k, index->tree(k), index_path_));
    batch.Clear();
    in_batch = 0;
    return Status::OK();
  };
  Status scanned = data->ScanTail(
      first, [&](uint64_t slot, uint32_t id, const uint8_t* image, uint64_t previous) -> Status {
        if (previous == DataFile::kPreviousUnknown)
          return Status::Corrupt(data_path_ + ": slot " + std::to_string(slot) +
                                 " does not say where its record's previous image is");
        if (previous != DataFile::kPreviousNone) {
          // The image this slot replaces loses its key values.  It lives in
          // the mapping, which nothing moves during the replay.
          const uint8_t* old_image;
          uint32_t old_id = 0;
          ISAM_RETURN_IF_ERROR(data->Read(previous, &old_image, &old_id));
          if (old_id != id)
            return Status::Corrupt(data_path_ + ": slot " + std::to_string(slot) +
                                   " names a previous image of another record");
          for (size_t k = 0; k < schema_.keys.size(); ++k) {
            schema_.BuildKey(k, old_image, id, old_values_[k].data());
            batch.Erase(k, old_values_[k].data());
          }
        }
        if (image != nullptr) {  // else a tombstone: the record is gone
          for (size_t k = 0; k < schema_.keys.size(); ++k) {
            schema_.BuildKey(k, image, id, new_values_[k].data());
            batch.Enter(k, new_values_[k].data(), slot);
          }
        }
        if (++in_batch == kReplayBatchSlots) return apply();
        return Status::OK();
      });
  if (!scanned.ok()) return scanned;
  return apply();
}

}  // namespace isam
