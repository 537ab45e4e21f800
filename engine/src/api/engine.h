// Engine: the process-wide state behind the C interface, in one object.
// It owns every open table and the map from 16-bit numbers to tables and
// keys, the sync group of the tables open for writing (table/sync_group.h),
// the sync thread that takes the group's due sync points (sync_thread.h)
// and the one budget of page frames that every index file it opens takes
// its cache from (cache/cache_pool.h); all C calls, and the thread's work,
// run under its mutex, which is what lets the files share the budget.
//
// Fork.  The first Get() registers fork handlers (engine_fork.cc): the
// parent's fork takes the mutex, so the process is never copied halfway
// through a call, and the child's copy marks every table open at that
// moment as inherited.  An inherited table's numbers leave the fast path
// (its slots hold no table) but stay taken; every call naming them fails
// with ISAM_INHERITED, and CloseTable and Stop only drop the table's memory
// and descriptors (Table::Abandon): the files are the parent's.  The
// child's group forgets the parent's tables, its sync thread is marked
// not running, and the caches of the parent's index files are frozen in
// the budget, so that no eviction in the child ever writes one of their
// pages (none of the three allocates).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/sync_thread.h"
#include "cache/cache_pool.h"
#include "isam.h"
#include "table/backup.h"
#include "table/sync_group.h"
#include "table/table.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace isam {

// The engine's lock: a word that one compare-and-swap takes when no other
// thread holds it, waiting on the word (a futex) otherwise.  Every C call
// takes it, and std::mutex's lock and unlock through the pthread library
// cost more than the short reads they guard.  Meets Lockable.
class CAPABILITY("engine lock") EngineLock {
 public:
  void lock() ACQUIRE() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) [[unlikely]]
      LockContended(expected);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]]
      state_.notify_one();
  }
  // In the child of a fork, whose only thread is the one that forked while
  // it held the lock: frees the word without waking anyone (nobody waits).
  void ResetInChild() RELEASE() { state_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;       // held, nobody waits
  static constexpr int kContended = 2;  // held, someone may wait
  void LockContended(int seen) {
    // From here on the word says "contended" whenever this thread might
    // sleep, so the holder's unlock wakes it.
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  std::atomic<int> state_{kFree};
};

// Holds an EngineLock for its scope (std::lock_guard, which the lock
// analysis does not know).
class SCOPED_CAPABILITY EngineLockGuard {
 public:
  explicit EngineLockGuard(EngineLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~EngineLockGuard() RELEASE() { lock_.unlock(); }
  EngineLockGuard(const EngineLockGuard&) = delete;
  EngineLockGuard& operator=(const EngineLockGuard&) = delete;

 private:
  EngineLock& lock_;
};

class Engine {
 public:
  static Engine& Get();

  // The engine's lock.  Static, as there is one engine: the lock analysis
  // then knows a lambda's REQUIRES(Engine::mutex()) to be the lock that
  // the engine's own methods require.
  static EngineLock& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }
  bool started() const REQUIRES(mutex_) { return started_; }
  void Start() REQUIRES(mutex_) { started_ = true; }
  // Closes every table (first failure returned) and stops.
  Status Stop() REQUIRES(mutex_);

  // Opens or creates a table from a caller's definition and gives it
  // numbers, written into definition->table_number.
  Status OpenTable(ifil* definition, const char* data_ext, const char* index_ext, bool create)
      REQUIRES(mutex_);
  // Closes the table that the definition's number names, if it was opened
  // from this definition.
  Status CloseTable(const ifil* definition) REQUIRES(mutex_);

  // Resolves a table number (for record operations).  Both this and KeyFor
  // first align the live tables opened since the last call
  // (SyncGroup::AlignLive), so the first read after a live open sees the
  // group's one snapshot.
  Status TableFor(int16_t number, Table** table) REQUIRES(mutex_);
  // Resolves a key number: the table and the 0-based key.  Inline, as it
  // runs on every key call; the out-of-line part words the failures.
  Status KeyFor(int16_t number, Table** table, size_t* key) REQUIRES(mutex_) {
    if (group_.live_pending()) [[unlikely]]
      ISAM_RETURN_IF_ERROR(group_.AlignLive());
    if (number >= 1 && static_cast<size_t>(number) < numbers_.size()) {
      const Slot& s = numbers_[static_cast<size_t>(number)];
      if (s.table != nullptr && s.key != 0) {
        *table = s.table;
        *key = static_cast<size_t>(s.key - 1);
        return Status::OK();
      }
    }
    return KeyForFailure(number);
  }

  // The recovery of every old group an open table still awaits (isam_recover).
  Status RecoverOpenTables() REQUIRES(mutex_) { return group_.RecoverAll(); }
  // isam_refresh: every live read-only table moves to its writer's newest
  // sync point (SyncGroup::RefreshLive).
  Status RefreshLiveTables() REQUIRES(mutex_) { return group_.RefreshLive(); }

  // isam_backup (engine_backup.cc): takes the engine's lock for the
  // capture only, and copies without it.  REQUIRES: the lock not held.
  Status Backup(const isam_backup_table* tables, int16_t count, const BackupProgressFn& progress)
      EXCLUDES(mutex_);

  // Default options for tables this engine opens.  Their index files take
  // their cache from TEST_index_cache(); options().index.cache_bytes bounds
  // each one's share of it (by default none does: kWholeBudget).
  TableOptions& TEST_options() { return options_; }
  // The budget of the index files' caches: DefaultCacheBudget() unless
  // changed (SetCacheBudget, or CachePool::TEST_SetBudget under the
  // engine's lock).
  CachePool& TEST_index_cache() { return index_cache_; }
  // isam_set_cache_budget: bytes, 0 for DefaultCacheBudget().
  void SetCacheBudget(uint64_t bytes) REQUIRES(mutex_);
  // isam_get_memory_info.
  void MemoryInfo(isam_memory_info* info) REQUIRES(mutex_);

  // Runs what the sync thread would do now: takes the engine's lock and
  // the group's sync point if it is due by the Env's clock.  For tests on
  // a fake clock.
  Status TEST_TakeDueSyncPoints() EXCLUDES(mutex_);
  // The sync thread's part, under the engine's lock.
  Status TakeDueSyncPointsLocked() REQUIRES(mutex_) { return group_.TakeDue(); }
  uint64_t MicrosUntilDueLocked() REQUIRES(mutex_) { return group_.MicrosUntilDue(); }
  void WakeSyncThreadLocked() REQUIRES(mutex_) { thread_.Wake(); }
  // The host's own reclamation (engine_reclaim.cc), the sync thread's
  // other part: one slice of the reclamation in progress, or of one that
  // a table's dead share now calls for (isam_set_reclaim), under the
  // engine's lock for at most kReclaimSliceMicros.  Returns how long the
  // thread waits before the next slice (the host writes meanwhile), or
  // ~0 when no table needs one.
  uint64_t ReclaimSliceLocked() REQUIRES(mutex_);
  static constexpr uint64_t kReclaimSliceMicros = 2'000;
  static constexpr uint64_t kReclaimGapMicros = 4'000;
  // isam_set_reclaim: 0 percent turns the host's reclamation off (a
  // reclamation in progress then waits for other calls to go on).
  void SetReclaim(uint32_t dead_percent, uint64_t floor_bytes) REQUIRES(mutex_) {
    reclaim_percent_ = dead_percent;
    reclaim_floor_bytes_ = floor_bytes;
  }
  // One slice of table `number`'s reclamation of at most `slots` slots,
  // started if none runs (for tests that write between slices).
  Status TEST_ReclaimSlice(int16_t number, uint64_t slots, bool* finished) EXCLUDES(mutex_);
  // Whether the sync thread runs (for tests).
  bool TEST_sync_thread_running() { return thread_.TEST_running(); }

  // The fork handlers' work (engine_fork.cc).  The child's part only flips
  // flags and the lock word: no allocation, no system call.
  void BeforeFork() ACQUIRE(mutex_) {
    mutex_.lock();
    thread_.BeforeFork();
  }
  void AfterForkInParent() RELEASE(mutex_) {
    thread_.AfterForkInParent();
    mutex_.unlock();
  }
  void AfterForkInChild() RELEASE(mutex_);

 private:
  Engine();
  // Registers the fork handlers, once, for the one engine.
  static void RegisterForkHandlers();

  struct Slot {
    Table* table = nullptr;  // owned by tables_; null for an inherited table
    int16_t key = 0;         // 0: the table itself; k: key k
    bool inherited = false;  // taken by a table the parent process opened
  };
  struct OpenTableEntry {
    std::unique_ptr<Table> table;
    const ifil* definition = nullptr;
    int16_t number = 0;
    bool inherited = false;  // opened by the parent process
  };

  Status ResolveNumber(int16_t number, const Slot** slot) REQUIRES(mutex_);
  // Why `number` is not a key number of an open table.
  Status KeyForFailure(int16_t number) REQUIRES(mutex_);
  OpenTableEntry* Find(int16_t number) REQUIRES(mutex_);

  // What the lock guards: whether the engine runs, the group, the numbers
  // and the tables (and, unannotated, everything the tables hold).  The
  // sync thread's own state is under its own mutex (sync_thread.h); the
  // options and the cache budget are set by tests between calls.
  static EngineLock mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  SyncGroup group_ GUARDED_BY(mutex_);
  SyncThread thread_;
  // Before options_ and tables_: the tables' caches are attached to it.
  CachePool index_cache_;
  TableOptions options_;
  std::vector<Slot> numbers_ GUARDED_BY(mutex_);  // indexed by number
  std::vector<OpenTableEntry> tables_ GUARDED_BY(mutex_);
  uint32_t reclaim_percent_ GUARDED_BY(mutex_) = ISAM_DEFAULT_RECLAIM_DEAD_PERCENT;
  uint64_t reclaim_floor_bytes_ GUARDED_BY(mutex_) = ISAM_DEFAULT_RECLAIM_FLOOR_BYTES;
};

}  // namespace isam

// On a lambda that runs under the engine's lock (the lock analysis does not
// carry a lock from a function into the lambdas it calls).
#define REQUIRES_ENGINE_LOCK REQUIRES(::isam::Engine::mutex())
