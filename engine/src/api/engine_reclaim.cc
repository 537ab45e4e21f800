// Engine: the host's own reclamation of dead space, a slice at a time
// (table/reclamation.h), driven by the sync thread.
#include "api/engine.h"

namespace isam {

uint64_t Engine::ReclaimSliceLocked() {
  if (reclaim_percent_ == 0) return ~uint64_t{0};  // turned off
  Table* table = nullptr;
  for (OpenTableEntry& e : tables_) {
    if (!e.inherited && e.table != nullptr && e.table->reclaiming()) {
      table = e.table.get();
      break;
    }
  }
  // One table at a time: the one in progress, else the first that calls
  // for one.
  if (table == nullptr) {
    for (OpenTableEntry& e : tables_) {
      if (!e.inherited && e.table != nullptr &&
          e.table->ReclaimDue(reclaim_percent_, reclaim_floor_bytes_)) {
        table = e.table.get();
        break;
      }
    }
  }
  if (table == nullptr) return ~uint64_t{0};
  Reclamation::Budget budget;
  budget.deadline_micros = CurrentEnv()->NowMicros() + kReclaimSliceMicros;
  budget.write_pages = options_.checkpoint_slice_pages;
  bool finished = false;
  // A failure drops that reclamation and holds the next one off
  // (Table::ReclaimSlice); the table's own calls report what caused it.
  table->ReclaimSlice(budget, &finished).IgnoreError();
  return kReclaimGapMicros;
}

Status Engine::TEST_ReclaimSlice(int16_t number, uint64_t slots, bool* finished) {
  EngineLockGuard lock(mutex_);
  OpenTableEntry* e = Find(number);
  if (e == nullptr || e->inherited) return Status::Error(ISAM_BAD_ARGUMENT, "no such table");
  Reclamation::Budget budget;
  budget.slots = slots;
  budget.write_pages = options_.checkpoint_slice_pages;
  return e->table->ReclaimSlice(budget, finished);
}

}  // namespace isam
