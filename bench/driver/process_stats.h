// Process and file-system figures for the report: peak resident set size
// of this process and the bytes a backend's files take on disk.
#pragma once

#include <cstdint>
#include <string>

namespace drbench {

// Peak RSS of the calling process so far, in KiB (getrusage ru_maxrss).
uint64_t PeakRssKiB();
// The resident set now, split as /proc/self/status gives it: anonymous
// memory (heap, caches of the process's own) and pages of mapped files
// (which the kernel can drop and read again), in KiB.
struct Resident {
  uint64_t anon_kib = 0;
  uint64_t file_kib = 0;  // RssFile + RssShmem
};
Resident ResidentNow();
// The general allocator's memory (glibc's mallinfo2), in KiB: what the
// program holds allocated (in_use) and what malloc holds from the kernel
// (held: its arenas and its mapped blocks), free parts included.
struct MallocMemory {
  uint64_t in_use_kib = 0;
  uint64_t held_kib = 0;
};
MallocMemory MallocNow();
// Allocated bytes (st_blocks x 512) of the regular files directly in dir.
uint64_t DiskBytes(const std::string& dir);
// Seconds on a monotonic clock.
double Now();

}  // namespace drbench
