#include "api/sync_thread.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "api/engine.h"

namespace isam {

namespace {
// The longest the thread sleeps between looks at the group while something
// is pending: the Env's clock may not be the real one (tests move a fake
// clock), so a sleep computed from it is only a guess.
constexpr uint64_t kLongestWaitMicros = 1'000'000;
}  // namespace

void SyncThread::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  if (running_) {
    cv_.notify_one();
    return;
  }
  try {
    ready_ = false;
    std::thread(&SyncThread::Run, this, generation_).detach();
    running_ = true;
  } catch (const std::system_error&) {
    // No thread: the writes and closes still take the sync points.
  }
}

void SyncThread::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  running_ = false;
  cv_.notify_all();
}

bool SyncThread::TEST_running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void SyncThread::BeforeFork() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_cv_.wait(lock, [&] { return !running_ || ready_; });
  lock.release();  // held until AfterForkInParent or AfterForkInChild
}

void SyncThread::AfterForkInChild() {
  // The child's only thread is the one that forked, holding mu_ since
  // BeforeFork; the parent's sync thread may have been waiting on cv_, whose
  // state the child must not inherit.  Made afresh, in place: no
  // allocation.
  new (&cv_) std::condition_variable();
  new (&ready_cv_) std::condition_variable();
  running_ = false;
  ready_ = false;
  woken_ = false;
  ++generation_;
  mu_.unlock();
}

void SyncThread::Run(uint64_t generation) {
  Engine& engine = Engine::Get();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (generation_ == generation) ready_ = true;
    ready_cv_.notify_all();
  }
  for (;;) {
    uint64_t wait;
    {
      EngineLockGuard lock(Engine::mutex());
      {
        std::lock_guard<std::mutex> l(mu_);
        if (generation_ != generation) return;
      }
      // A failure disables the group's writes; each table reports it.
      // The sync point and the checkpoints after it allocate nothing that
      // can throw; should a refused allocation come from a path missed,
      // it stays a failure of this sync point (the next write, sync or
      // close takes it again) and never ends the host's process, as an
      // exception leaving this thread would.
      Status st;
      try {
        st = engine.TakeDueSyncPointsLocked();
      } catch (const std::bad_alloc&) {
        st = Status::Error(ISAM_NO_MEMORY, {});
      }
      st.IgnoreError();
      wait = engine.MicrosUntilDueLocked();
      // Then a slice of the host's reclamation, if one runs or is due (a
      // refused allocation in it drops that reclamation: Table::
      // ReclaimSlice).
      wait = std::min(wait, engine.ReclaimSliceLocked());
    }
    std::unique_lock<std::mutex> l(mu_);
    if (generation_ != generation) return;
    if (!woken_) {
      if (wait == ~uint64_t{0}) {
        cv_.wait(l, [&] { return woken_ || generation_ != generation; });
      } else {
        cv_.wait_for(l, std::chrono::microseconds(std::min(wait, kLongestWaitMicros)),
                     [&] { return woken_ || generation_ != generation; });
      }
    }
    woken_ = false;
    if (generation_ != generation) return;
  }
}

}  // namespace isam
