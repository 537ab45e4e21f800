// Allocations that may fail: the engine's large buffers (the page cache's
// frames, the rebuild's sort and page buffers) are taken here, so that a
// refused allocation comes back as a null pointer the caller turns into
// ISAM_NO_MEMORY, never an abort or an exception.
//
// Tests make them fail on demand, as the fault Env fails the n-th I/O call:
// TEST_FailAllocationsFrom(n) makes the n-th allocation from now on fail, and
// every one after it, until TEST_ClearAllocationFaults().  Unarmed, the check is
// one relaxed load of a flag that is false.  The counters are process-wide
// and atomic, so allocations on worker threads count too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// `bytes` aligned to `align` (a power of two, at most a memory page); null
// when the system (or an armed fault) refuses.  The memory is mapped from
// the kernel for this allocation alone and comes back to it whole at
// FreeAllocation(p, bytes), with the same `bytes`: a process that made a
// large cache or rebuild buffer and let it go holds none of it, where the
// general allocator keeps what it freed for later (and fragments it).  The
// memory reads as zeros until written (the kernel's pages), and costs only
// what is touched.
void* TryAllocate(size_t bytes, size_t align = alignof(std::max_align_t));
void FreeAllocation(void* p, size_t bytes);
// The bytes of every TryAllocate not yet freed, whole memory pages, over
// the whole process: what the engine maps itself (its pages count only
// once touched in the resident set).
uint64_t MappedBytes();

// Hands the general allocator's free memory back to the kernel (glibc's
// malloc_trim): called when the engine's last table closes, so that a
// process that closed its catalogue keeps none of the memory its opens,
// walks and compactions freed.  Costs a walk of the allocator's free lists.
void ReturnFreedMemory();

// The test hook.  n >= 1: the n-th TryAllocate from now on and every later
// one return null.
void TEST_FailAllocationsFrom(uint64_t n);
void TEST_ClearAllocationFaults();
// TryAllocate calls since the last TEST_FailAllocationsFrom (counted only while
// armed): fewer than n means the operation never reached the failing one.
uint64_t TEST_AllocationCount();

}  // namespace isam
