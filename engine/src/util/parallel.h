// Transient worker threads inside one call: RunParallel(n, fn) runs fn(0)
// .. fn(n - 1) at once, fn(0) on the calling thread, and joins them all
// before it returns.  The runs share nothing through it; whatever they
// write must be disjoint.  When the system refuses a thread, the runs it
// would have had are done on the calling thread, one after another.
//
// An exception never leaves a run (it would end the process on a worker
// thread): a run that throws std::bad_alloc makes RunParallel return
// ISAM_NO_MEMORY, any other exception ISAM_IO_ERROR, once every run has
// been joined.  The runs that did not throw have done their work, so a
// caller that fails discards what they wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "util/status.h"

namespace isam {

[[nodiscard]] inline Status RunParallel(unsigned n, const std::function<void(unsigned run)>& fn) {
  // 0: no run threw; else the status code of the first that did.
  std::atomic<int16_t> thrown{0};
  auto guarded = [&fn, &thrown](unsigned run) {
    try {
      fn(run);
    } catch (const std::bad_alloc&) {
      int16_t none = 0;
      thrown.compare_exchange_strong(none, ISAM_NO_MEMORY);
    } catch (...) {
      int16_t none = 0;
      thrown.compare_exchange_strong(none, ISAM_IO_ERROR);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n > 0 ? n - 1 : 0);
  unsigned started = 1;
  for (; started < n; ++started) {
    try {
      threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;  // no more threads: the rest run here
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (n > 0) guarded(0);
  for (unsigned i = started; i < n; ++i) guarded(i);
  for (std::thread& t : threads) t.join();
  const int16_t code = thrown.load();
  if (code == ISAM_NO_MEMORY) return Status::Error(code, "a worker thread ran out of memory");
  if (code != 0) return Status::Error(code, "unexpected exception in a worker thread");
  return Status::OK();
}

// How many runs to give `items` units of work: `wanted` when it is not 0,
// otherwise as many as keep at least `min_per_run` items in each, up to
// the machine's cores and at most 8.
inline unsigned RunsFor(uint64_t items, uint64_t min_per_run, unsigned wanted) {
  if (wanted != 0) return wanted;
  const unsigned hw = std::thread::hardware_concurrency();
  const unsigned cap = hw == 0 ? 1 : (hw < 8 ? hw : 8);
  const uint64_t by_size = min_per_run == 0 ? cap : items / min_per_run;
  return static_cast<unsigned>(by_size < 1 ? 1 : (by_size < cap ? by_size : cap));
}

}  // namespace isam
