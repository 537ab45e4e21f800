/*
 * Compacts a data file in bounded slices, so that the table can be written to in between. The
 * log's prefix is scanned for each record's newest slot, the live images are copied to a fresh
 * file in record-number order, and the slots appended since are then carried over until few enough
 * are left. newest_ changes meaning on the way: it holds slots of the old file while marking and
 * slots of the new file once a record is copied. After each step the replacement index replays
 * what the fresh file gained.
 */
#include "table/reclamation.h"

#include <algorithm>

#include "table/compact_files.h"

namespace isam {

namespace {

constexpr uint64_t kNone = NewestSlots::kNone;
constexpr uint64_t kTombstoneBit = NewestSlots::kTombstoneBit;
// The clock is looked at once per this many slots: a slot costs a copy of
// one image (at most a few tens of microseconds for the largest records).
constexpr uint64_t kClockEvery = 64;

// Stops a scan of the log at the end of a slice.
Status SliceEnd() { return Status::Error(ISAM_NO_RECORD, "slice end"); }

}  // namespace

// The slot count taken here splits the work: slots below prefix_end_ are marked and copied, later
// ones belong to the tail. On an early error `r` is destroyed, and its destructor removes the
// temporary file if the path was set.
Status Reclamation::Start(Env* env, DataFile* data, const std::string& data_path,
                          const TableSchema& schema, const DataFileOptions& options,
                          IndexKeeper* keeper, uint64_t* counter,
                          std::unique_ptr<Reclamation>* out) {
  std::unique_ptr<Reclamation> r(new Reclamation(env, counter));
  const uint64_t last = counter != nullptr ? *counter : data->last_sequence();
  ISAM_RETURN_IF_ERROR(CreateCompactionFile(env, data, data_path, schema, options, last,
                                            &r->real_path_, &r->tmp_path_, &r->fresh_));
  ISAM_RETURN_IF_ERROR(keeper->MakeReplacement(data, &r->index_));
  r->prefix_end_ = data->slot_count();
  // Numbers all given out: sized as the scan finds them.
  r->newest_ = NewestSlots(data->next_record_id());
  *out = std::move(r);
  return Status::OK();
}

// The index and the file are let go before the temporary path is removed.
Reclamation::~Reclamation() {
  index_.reset();
  fresh_.reset();
  if (!tmp_path_.empty()) env_->Remove(tmp_path_).IgnoreError();
}

// The emptied path makes the destructor leave the file where it is.
void Reclamation::Abandon() {
  if (index_ != nullptr) index_->KeepBesideFile();
  tmp_path_.clear();
}

// Answers in the tail phase alone, since before it an entry may still be a slot of the old file.
// The slot is that of the last image carried over; a newer one may still wait in the tail.
bool Reclamation::NewSlotOf(uint32_t record_id, uint64_t* slot) const {
  if (phase_ != Phase::kTail || newest_.Get(record_id) == kNone) return false;
  *slot = newest_.Get(record_id);
  return true;
}

// Together with AfterAppends this keeps one run of sequence numbers across both files: if the old
// file stands at 100, the fresh one is raised to 100, and when appends bring that to 105, the old
// one is raised to 105.
void Reclamation::BeforeAppends(DataFile* data) {
  fresh_->RaiseLastSequence(counter_ != nullptr ? *counter_ : data->last_sequence());
}

void Reclamation::AfterAppends(DataFile* data) {
  if (counter_ != nullptr) {
    *counter_ = std::max(*counter_, fresh_->last_sequence());
  } else {
    data->RaiseLastSequence(fresh_->last_sequence());
  }
}

// `seen` counts the slots already handled in this slice, so even a budget of 0 slots lets one
// through. The deadline is tested at 64, 128 and so on.
bool Reclamation::SliceOver(const Budget& budget, uint64_t seen) const {
  if (seen == 0) return false;  // every slice moves on by a slot at least
  if (seen >= budget.slots) return true;
  return seen % kClockEvery == 0 && env_->NowMicros() >= budget.deadline_micros;
}

Status Reclamation::Slice(DataFile* data, IndexKeeper* keeper, const Budget& budget,
                          uint64_t tail_left, bool* caught_up) {
  *caught_up = false;
  Status st;
  switch (phase_) {
    case Phase::kMark:
      st = MarkSome(data, budget);
      break;
    case Phase::kCopy:
      BeforeAppends(data);
      st = CopySome(data, budget);
      // Runs before `st` is checked, because a failed step may already have appended slots and
      // used up their numbers.
      AfterAppends(data);
      break;
    case Phase::kTail:
      BeforeAppends(data);
      st = CatchUpSome(data, budget, tail_left, caught_up);
      AfterAppends(data);
      break;
  }
  ISAM_RETURN_IF_ERROR(st);
  if (fresh_->slot_count() > replayed_) {
    ISAM_RETURN_IF_ERROR(keeper->ReplayInto(index_.get(), fresh_.get(), replayed_));
    // Moved on only after the replay succeeded, so the next replay starts at the first slot not
    // yet in the index.
    replayed_ = fresh_->slot_count();
  }
  // Once the prefix is in, the replacement's pages go to the disk a few
  // at a time, so that the swap's checkpoint finds little left to write.
  if (phase_ == Phase::kTail && budget.write_pages > 0) {
    bool done = false;
    ISAM_RETURN_IF_ERROR(index_->WriteSome(budget.write_pages, &done));
  }
  return Status::OK();
}

Status Reclamation::MarkSome(DataFile* data, const Budget& budget) {
  uint64_t seen = 0;
  bool ended = false;
  Status st = data->ScanTail(
      mark_next_, [&](uint64_t slot, uint32_t id, const uint8_t* image, uint64_t) -> Status {
        if (slot >= prefix_end_ || SliceOver(budget, seen++)) {
          ended = true;
          return SliceEnd();
        }
        newest_.Seen(slot, id, image == nullptr);
        mark_next_ = slot + 1;
        return Status::OK();
      });
  // When the callback ended the scan itself, `st` is just the slice-end marker; otherwise it is
  // the scan's own result.
  if (!ended) ISAM_RETURN_IF_ERROR(st);
  if (mark_next_ >= prefix_end_) phase_ = Phase::kCopy;
  return Status::OK();
}

// Resumes at copy_next_. Numbers without a live image count against the budget too, so a long run
// of deleted records cannot stretch a slice.
Status Reclamation::CopySome(DataFile* data, const Budget& budget) {
  uint64_t seen = 0;
  while (copy_next_ < newest_.size()) {
    if (SliceOver(budget, seen++)) return Status::OK();
    const uint32_t id = static_cast<uint32_t>(copy_next_);
    uint64_t& newest = newest_.At(id);
    const uint64_t old = newest;
    // A deleted or absent record keeps kNone, which from here on means that the new file holds no
    // image of it.
    newest = kNone;
    if (old != kNone && (old & kTombstoneBit) == 0) {
      const uint8_t* image;
      uint32_t read_id;
      ISAM_RETURN_IF_ERROR(data->Read(old, &image, &read_id));
      uint32_t rid = id;
      uint64_t slot;
      ISAM_RETURN_IF_ERROR(fresh_->Append(image, &rid, &slot));
      newest = slot;
    }
    ++copy_next_;
  }
  phase_ = Phase::kTail;
  tail_next_ = prefix_end_;
  return Status::OK();
}

// Stops once at most `tail_left` slots remain. With 1000 slots, tail_next_ at 900 and a tail_left
// of 10, it copies slots 900 to 989 and reports caught up; if the budget ends first, the next
// slice goes on from tail_next_.
Status Reclamation::CatchUpSome(DataFile* data, const Budget& budget, uint64_t tail_left,
                                bool* caught_up) {
  uint64_t seen = 0;
  bool ended = false;
  auto left = [&]() { return data->slot_count() - tail_next_; };
  if (left() > tail_left) {
    Status st = data->ScanTail(
        tail_next_, [&](uint64_t slot, uint32_t id, const uint8_t* image, uint64_t) -> Status {
          if (SliceOver(budget, seen++)) {
            ended = true;
            return SliceEnd();
          }
          ISAM_RETURN_IF_ERROR(CopyTailSlot(id, image));
          tail_next_ = slot + 1;
          if (left() <= tail_left) {
            ended = true;
            return SliceEnd();
          }
          return Status::OK();
        });
    if (!ended) ISAM_RETURN_IF_ERROR(st);
  }
  *caught_up = left() <= tail_left;
  return Status::OK();
}

Status Reclamation::CopyTailSlot(uint32_t id, const uint8_t* image) {
  uint64_t& newest = newest_.At(id);
  // The record's earlier slot in the new file, not the one it had in the old file.
  const uint64_t previous = newest == kNone ? DataFile::kPreviousNone : newest;
  uint64_t slot;
  if (image == nullptr) {
    // A record deleted before any image of it reached the new file leaves
    // nothing there.
    if (newest == kNone) return Status::OK();
    ISAM_RETURN_IF_ERROR(fresh_->AppendTombstone(id, &slot, previous));
    newest = kNone;
    return Status::OK();
  }
  uint32_t rid = id;
  ISAM_RETURN_IF_ERROR(fresh_->Append(image, &rid, &slot, previous));
  newest = slot;
  return Status::OK();
}

Status Reclamation::Seal(DataFile* data) {
  // The highest numbers may belong to deleted records that never reached the new file. If the last
  // number is 500 and the highest one copied is 480, raising the next to 501 keeps 481 to 500 from
  // being given out again. The sum is 64-bit so that the largest 32-bit number does not wrap to 0.
  fresh_->RaiseNextRecordId(uint64_t{data->last_record_id()} + 1);
  Status st = fresh_->Close();
  // Dropped even when the close fails; Slice uses fresh_, so it must not be called after this.
  fresh_.reset();
  return st;
}

}  // namespace isam
