/*
 * Fills a buffer from the kernel, topping up from a clock-seeded generator whatever it did not
 * deliver.
 */
#include "util/random.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace isam {

void RandomBytes(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(buf + done, n - done, 0);
    // A short read continues the loop; an error ends it, keeping the bytes already received.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  if (done < n) {
    std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    for (; done < n; ++done) buf[done] = static_cast<uint8_t>(gen());
  }
}

}  // namespace isam
