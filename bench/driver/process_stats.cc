/*
 * Reads memory figures of this process from getrusage, /proc/self/status and glibc's mallinfo2,
 * file space from stat, and time from a steady clock. The functions share no state and can be
 * called in any order.
 */
#include "driver/process_stats.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace drbench {

uint64_t PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss);
}

Resident ResidentNow() {
  Resident r;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "RssAnon: %llu", &kib) == 1) r.anon_kib = kib;
    if (std::sscanf(line, "RssFile: %llu", &kib) == 1) r.file_kib += kib;
    // Shared memory is added to the mapped file pages, so the order of the two lines does not
    // matter.
    if (std::sscanf(line, "RssShmem: %llu", &kib) == 1) r.file_kib += kib;
  }
  std::fclose(f);
  return r;
}

MallocMemory MallocNow() {
  const struct mallinfo2 m = ::mallinfo2();
  MallocMemory r;
  // Blocks that malloc maps on their own lie outside the arenas, so hblkhd is added to both
  // figures.
  r.in_use_kib = (m.uordblks + m.hblkhd) / 1024;
  r.held_kib = (m.arena + m.hblkhd) / 1024;
  return r;
}

uint64_t DiskBytes(const std::string& dir) {
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    struct stat st {};
    const std::string path = dir + "/" + e->d_name;
    // Subdirectories fail the S_ISREG test, so a backup kept below dir is not counted.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  closedir(d);
  return total;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace drbench
