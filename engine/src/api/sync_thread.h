// SyncThread: the engine's one thread of its own, which takes the group's
// sync points when they fall due while nothing writes (a table written and
// then left idle would otherwise keep its last writes out of the durable
// prefix until the next write or close).
//
// Lifecycle.  Started lazily by the first write that leaves something
// pending (Wake, called under the engine's lock), so a host that never
// writes has no thread.  It waits on the real clock until the group's next
// sync point is due by the Env's clock, takes the engine's lock and takes
// the sync point if it is still due (Engine::TakeDueSyncPointsLocked), then
// waits again; with nothing pending it waits until woken.  Stop() asks it
// to end without waiting for it (the caller holds the engine's lock, which
// the thread may be waiting for); it ends as soon as it gets the lock or
// wakes.  The thread touches only the engine, which is never destroyed, so
// it is safe at process exit.
//
// Memory.  Nothing on the thread's path (the group's sync point, the
// header writes, the index checkpoints and the trim of an idle table)
// makes an allocation that can throw: a refused one is ISAM_NO_MEMORY
// (util/alloc.h), and a std::bad_alloc from a path that missed this is
// caught on the thread and taken as that sync point's failure.  An
// exception leaving the thread would end the host's process.
//
// Fork.  The prepare handler takes the thread's mutex after the engine's
// lock (the same order as Wake), so the child's copy of the mutex is never
// mid-use, and waits for a thread just started to get past its start; in the child the thread does
// not exist: AfterForkInChild marks it not running, with no allocation, and a child that writes
// tables of its own starts its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace isam {

class SyncThread {
 public:
  // REQUIRES: the engine's lock.  Starts the thread unless it runs, and
  // wakes it to look at the group's deadline.
  void Wake();
  // REQUIRES: the engine's lock.  The thread ends at its next wake-up.
  void Stop();
  bool TEST_running();

  // Also waits until a thread just started is past its start (a child
  // forked while a new thread is still being set up may find allocator
  // locks held, under some allocators).
  void BeforeFork();
  void AfterForkInParent() { mu_.unlock(); }
  void AfterForkInChild();

 private:
  void Run(uint64_t generation);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ready_cv_;
  bool running_ = false;
  bool ready_ = false;  // the running thread got past its start
  bool woken_ = false;
  uint64_t generation_ = 0;  // bumped by Stop and fork: a thread of an older one ends
};

}  // namespace isam
