/*
 * Maps each buffer straight from the kernel and keeps a process-wide total of the mapped pages.
 * The armed test fault is consulted before anything is mapped, so a refused call leaves that total
 * alone. The counters are relaxed atomics: their sums are exact, but they order nothing else
 * between threads.
 */
#include "util/alloc.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace isam {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_from{0};
std::atomic<uint64_t> g_mapped{0};  // bytes TryAllocate holds mapped now

// Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, 8192
// bytes.
size_t MappedLength(size_t bytes) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes == 0 ? 1 : bytes + page - 1) / page * page;
}

// Counts the call; true when an armed fault refuses it.
bool Refused() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the old count, so the first armed call is number 1.
  const uint64_t call = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return call >= g_fail_from.load(std::memory_order_relaxed);
}

}  // namespace

void* TryAllocate(size_t bytes, size_t align) {
  if (Refused()) return nullptr;
  // mmap promises page alignment and no more.
  if (align > static_cast<size_t>(::sysconf(_SC_PAGESIZE))) return nullptr;
  void* p = ::mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_mapped.fetch_add(MappedLength(bytes), std::memory_order_relaxed);
  return p;
}

void FreeAllocation(void* p, size_t bytes) {
  if (p == nullptr) return;
  ::munmap(p, bytes == 0 ? 1 : bytes);
  g_mapped.fetch_sub(MappedLength(bytes), std::memory_order_relaxed);
}

uint64_t MappedBytes() { return g_mapped.load(std::memory_order_relaxed); }

void ReturnFreedMemory() { ::malloc_trim(0); }

void TEST_FailAllocationsFrom(uint64_t n) {
  // Disarmed while the count and threshold change, armed again last.
  g_armed.store(false, std::memory_order_relaxed);
  g_count.store(0, std::memory_order_relaxed);
  g_fail_from.store(n == 0 ? 1 : n, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_seq_cst);
}

void TEST_ClearAllocationFaults() {
  // Also resets the count, so a test reads TEST_AllocationCount first.
  g_armed.store(false, std::memory_order_seq_cst);
  g_count.store(0, std::memory_order_relaxed);
}

uint64_t TEST_AllocationCount() { return g_count.load(std::memory_order_relaxed); }

}  // namespace isam
