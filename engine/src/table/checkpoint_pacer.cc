// CheckpointPacer: the pacing of index checkpoints and their taking.
#include "table/checkpoint_pacer.h"

#include <algorithm>

namespace isam {

namespace {
// A checkpoint's length times this is the pause before the next one: the
// copies a checkpoint makes the next changes take cost about as much again,
// and a smaller factor slowed a large bulk add markedly (docs/benchmarks.md,
// "Figures behind constants of the code").
constexpr uint64_t kPauseFactor = 30;
constexpr uint64_t kLongestPauseMicros = 30'000'000;
// A table that took no write for this long since a sync point is taken
// for idle: the pause then no longer applies, since no writer waits for
// the checkpoint, and the close that often follows finds nothing left to
// write.  A writer that resumes during such a checkpoint waits for it, at
// most once per pause of its own of this length.
constexpr uint64_t kIdleMicros = 250'000;
// The checkpoint of an idle table first writes its changed pages in slices
// (TableOptions::checkpoint_slice_pages), each under the engine's lock, and
// lets the disk work for this long between them, so that readers are not
// kept out for the whole write of a large index and the checkpoint's own
// sync finds the pages mostly on the disk already.  The gap is about as
// long as a slice of the default size takes to write (docs/benchmarks.md,
// "Figures behind constants of the code"), so a sliced checkpoint takes
// about twice its writing time, and readers take the lock in between.
constexpr uint64_t kSliceGapMicros = 5'000;
}  // namespace

bool CheckpointPacer::TailPastBound(const IndexFile& index, const DataFile& data) const {
  const uint64_t mark = index.has_checkpoint() ? index.mark().slot_count : 0;
  const uint64_t slots = data.slot_count();
  return slots >= mark && slots - mark >= tail_slots_;
}

uint64_t CheckpointPacer::AfterSync(IndexFile* index, DataFile* data) {
  const uint64_t now = env_->NowMicros();
  if (now < next_checkpoint_micros_ && !TailPastBound(*index, *data)) {
    const uint64_t slots = data->slot_count();
    if (slots != idle_slots_) {
      idle_slots_ = slots;
      idle_since_micros_ = now;
    }
    const uint64_t idle_at = idle_since_micros_ + kIdleMicros;
    if (now < idle_at) return std::min(next_checkpoint_micros_, idle_at);
    bool done = true;
    if (index->WriteSome(slice_pages_, &done).ok() && !done) return now + kSliceGapMicros;
    if (!in_write_) {
      Take(index, data);
      // Idle: the data file's reservation goes too, so that a close finds
      // nothing to change but the two headers.  Nobody waits for this
      // call's status, and no caller needs it: a failed cut leaves the log
      // whole and the reservation in place, and a failure that cost the
      // data file its sync or its mapping disables it, so the host's next
      // read, write and close report it (DataFile::TrimReservation).
      data->TrimReservation().IgnoreError();
      return kNone;
    }
  }
  // Inside a write the index is between two states (a rewrite's old values
  // go after the append that took this sync point): its end takes it.
  if (in_write_) {
    due_ = true;
    return kNone;
  }
  Take(index, data);
  return kNone;
}

void CheckpointPacer::Take(IndexFile* index, DataFile* data) {
  const uint64_t start = env_->NowMicros();
  index->Checkpoint(DataMark{data->slot_count(), data->last_sequence()}).IgnoreError();
  const uint64_t end = env_->NowMicros();
  const uint64_t took = end > start ? end - start : 0;
  next_checkpoint_micros_ = end + std::min(kLongestPauseMicros, took * kPauseFactor);
}

}  // namespace isam
