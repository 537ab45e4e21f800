// The engine across fork(): handlers registered once, when the engine is
// first made, so no call pays for a check of the process id.
//
// A child gets a copy of every open table: its mapping of the data file
// (shared with the parent, so any write through it lands in the parent's
// file), its dirty index pages, and descriptors on the parent's open file
// descriptions (so the parent's locks do not keep it out).  The index
// pages sit in the engine's one cache budget, which the child's own tables
// share: their caches are frozen there, so that no eviction the child's
// tables cause writes one of them.  Anything the
// child's copy wrote, synced, cut back or marked clean would corrupt a
// table that the parent is still using, so the child's copy is frozen:
// every call on it fails with ISAM_INHERITED, and closing it only lets go
// of the memory and the descriptors.
#include <pthread.h>

#include "api/engine.h"

namespace isam {

namespace {

// Prepare takes the engine's lock and one of the others lets go of it,
// which the analysis, one function at a time, cannot follow.
void Prepare() NO_THREAD_SAFETY_ANALYSIS { Engine::Get().BeforeFork(); }
void InParent() NO_THREAD_SAFETY_ANALYSIS { Engine::Get().AfterForkInParent(); }
void InChild() NO_THREAD_SAFETY_ANALYSIS { Engine::Get().AfterForkInChild(); }

}  // namespace

void Engine::RegisterForkHandlers() {
  // Only fails for want of memory; the engine then works as before, without
  // the protection of a child's copy.
  static_cast<void>(pthread_atfork(&Prepare, &InParent, &InChild));
}

void Engine::AfterForkInChild() {
  // The forking thread took the lock in BeforeFork and is the child's only
  // thread; no call is halfway through.
  thread_.AfterForkInChild();
  group_.ForgetAllInChild();
  index_cache_.AfterForkInChild();
  for (Slot& s : numbers_) {
    if (s.table == nullptr) continue;
    s.table = nullptr;
    s.inherited = true;
  }
  for (OpenTableEntry& e : tables_) e.inherited = true;
  // Last: the tables are marked before the lock is free.
  mutex_.ResetInChild();
}

}  // namespace isam
