// The sort of an index rebuild: every record's value of one key, as a
// small fixed-size handle, sorted into key order.
//
// A handle holds the value's first 16 bytes as two big-endian numbers
// (util/coding.h), so handles order by plain integer comparison; only
// values longer than 16 bytes that agree on those need the bytes after
// them, which the caller keeps in a table of tails indexed by `aux`.
// `aux` is the caller's: the rebuild puts the slot of the image there for
// keys of up to 16 bytes, the record number (which finds the tail and the
// slot) for longer ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/coding.h"
#include "util/status.h"

namespace isam {

struct SortEntry {
  uint64_t hi;
  uint64_t lo;
  uint64_t aux;
};

// The handle of a key value of `len` bytes.
inline SortEntry MakeSortEntry(const uint8_t* key, size_t len, uint64_t aux) {
  return {GetBE64Prefix(key, len), len > 8 ? GetBE64Prefix(key + 8, len - 8) : 0, aux};
}

// The first min(len, 16) bytes of the value `e` was made from.
inline void PutSortEntryPrefix(const SortEntry& e, size_t len, uint8_t* key) {
  PutBE64Prefix(key, e.hi, len < 8 ? len : 8);
  if (len > 8) PutBE64Prefix(key + 8, e.lo, len - 8 < 8 ? len - 8 : 8);
}

// Key order of handles: (hi, lo), then, for values longer than 16 bytes,
// the `tail_length` bytes past 16 at tails + aux * tail_length.
struct SortEntryLess {
  const uint8_t* tails = nullptr;
  size_t tail_length = 0;  // 0 for values of up to 16 bytes

  bool operator()(const SortEntry& a, const SortEntry& b) const {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    if (tail_length == 0) return false;
    return std::memcmp(tails + a.aux * tail_length, tails + b.aux * tail_length, tail_length) < 0;
  }
};

// Sorts the n entries of `from` by `less` into `to` (both n long, apart;
// `from` is clobbered), on up to `runs` threads.  Equal entries come out
// in no particular order.  ISAM_NO_MEMORY when a worker thread runs out of
// memory, `to` then holding no useful order; on the calling thread a
// refused allocation is std::bad_alloc, as anywhere in the engine (caught
// by RunParallel and at the C boundary).
[[nodiscard]] Status SortEntries(SortEntry* from, SortEntry* to, size_t n,
                                 const SortEntryLess& less, unsigned runs);

}  // namespace isam
