// MappedVector: a std::vector whose memory is mapped from the kernel for
// it alone and unmapped when it is freed, for the large, short-lived
// arrays of a sweep.  Taken from malloc, memory of that size stays with
// the process once freed: glibc raises its mapping threshold past a freed
// mapped block, so the next array of about that size lands in the heap,
// and the heap gives back only a free top larger than twice the threshold.
// A host that sweeps every day would keep the sweep's memory between
// sweeps.  Each growth maps the new size and unmaps the old, so start
// from a reserve of a few pages at least.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace drcatalog::prune {

template <typename T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <typename U>
  explicit MappedAllocator(const MappedAllocator<U>& /*other*/) {}
  T* allocate(size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const MappedAllocator<U>& /*other*/) const {
    return true;
  }
};

template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace drcatalog::prune
