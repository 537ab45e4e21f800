// Transient worker threads inside one call: RunParallel(n, fn) runs fn(0)
// .. fn(n - 1) at once, fn(0) on the calling thread, and joins them all
// before it returns.  The runs share nothing through it; whatever they
// write must be disjoint.  When the system refuses a thread, the runs it
// would have had are done on the calling thread, one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace isam {

inline void RunParallel(unsigned n, const std::function<void(unsigned run)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(n > 0 ? n - 1 : 0);
  unsigned started = 1;
  for (; started < n; ++started) {
    try {
      threads.emplace_back(fn, started);
    } catch (const std::system_error&) {
      break;  // no more threads: the rest run here
    }
  }
  if (n > 0) fn(0);
  for (unsigned i = started; i < n; ++i) fn(i);
  for (std::thread& t : threads) t.join();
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
