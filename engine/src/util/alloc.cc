#include "util/alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace isam {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_from{0};

// Counts the call; true when an armed fault refuses it.
bool Refused() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const uint64_t call = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return call >= g_fail_from.load(std::memory_order_relaxed);
}

}  // namespace

void* TryAllocate(size_t bytes, size_t align) {
  if (Refused()) return nullptr;
  align = std::max(align, alignof(std::max_align_t));
  const size_t rounded = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
  return std::aligned_alloc(align, rounded);
}

void FreeAllocation(void* p) { std::free(p); }

void TEST_FailAllocationsFrom(uint64_t n) {
  g_armed.store(false, std::memory_order_relaxed);
  g_count.store(0, std::memory_order_relaxed);
  g_fail_from.store(n == 0 ? 1 : n, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_seq_cst);
}

void TEST_ClearAllocationFaults() {
  g_armed.store(false, std::memory_order_seq_cst);
  g_count.store(0, std::memory_order_relaxed);
}

uint64_t TEST_AllocationCount() { return g_count.load(std::memory_order_relaxed); }

}  // namespace isam
