// Process and file-system figures for the report: peak resident set size
// of this process and the bytes a backend's files take on disk.
#pragma once

#include <cstdint>
#include <string>

namespace drbench {

// Peak RSS of the calling process so far, in KiB (getrusage ru_maxrss).
uint64_t PeakRssKiB();
// Allocated bytes (st_blocks x 512) of the regular files directly in dir.
uint64_t DiskBytes(const std::string& dir);
// Seconds on a monotonic clock.
double Now();

}  // namespace drbench
