// SortEntries: most significant bits first.  One bucketing pass spreads
// the entries by the highest bits in which they differ (the bits above
// those are shared by all, so bucket order is key order), about n/8
// buckets, then each bucket is sorted on its own the same way, with the
// roles of the two buffers swapped, until buckets are small enough for an
// insertion sort.  Sequential passes and in-cache sorts instead of a sort
// over all n that misses the cache at every level.  Over several threads,
// the first pass is shared out: each thread counts and moves its own share
// of the entries into its own part of every bucket, then each sorts a
// share of the buckets.
#include "table/key_sort.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "util/parallel.h"

namespace isam {
namespace {

constexpr size_t kSmall = 16;            // buckets up to this size: insertion sort
constexpr size_t kPerRunMinimum = 4096;  // fewer entries per thread: one thread

// The digit a bucketing pass sorts on: `bits` bits of hi (of lo when every
// hi agrees) from the highest bit in which the entries differ down.
struct Digit {
  bool use_hi;
  int shift;
  uint64_t mask;
  size_t buckets;

  uint32_t operator()(const SortEntry& e) const {
    return static_cast<uint32_t>(((use_hi ? e.hi : e.lo) >> shift) & mask);
  }
};

// The bits of hi and lo in which entries [begin, end) differ from `first`.
void Differences(const SortEntry* e, size_t begin, size_t end, const SortEntry& first,
                 uint64_t* hi_diff, uint64_t* lo_diff) {
  uint64_t h = 0, l = 0;
  for (size_t i = begin; i < end; ++i) {
    h |= e[i].hi ^ first.hi;
    l |= e[i].lo ^ first.lo;
  }
  *hi_diff = h;
  *lo_diff = l;
}

// The digit for n entries that differ in the bits given; false when they
// differ in none (equal handles: only the tails can tell them apart).
bool ChooseDigit(size_t n, uint64_t hi_diff, uint64_t lo_diff, Digit* d) {
  const bool use_hi = hi_diff != 0;
  const uint64_t diff = use_hi ? hi_diff : lo_diff;
  if (diff == 0) return false;
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 4, 11);
  const int top = 63 - std::countl_zero(diff);
  d->use_hi = use_hi;
  d->shift = top >= bits - 1 ? top - (bits - 1) : 0;
  d->buckets = size_t{1} << bits;
  d->mask = d->buckets - 1;
  return true;
}

// counts[b] += the entries of [begin, end) in bucket b.
// (The digit is taken by value so that it stays in registers while the
// stores through `counts` and `to` go on.)
template <typename Count>
void CountDigits(const SortEntry* from, size_t begin, size_t end, const Digit digit,
                 Count* counts) {
  for (size_t i = begin; i < end; ++i) ++counts[digit(from[i])];
}

// Moves entries [begin, end) of `from` to `to`, each to the next place of
// its bucket in `fill`.
template <typename Count>
void Scatter(const SortEntry* from, size_t begin, size_t end, const Digit digit, Count* fill,
             SortEntry* to) {
  for (size_t i = begin; i < end; ++i) to[fill[digit(from[i])]++] = from[i];
}

void InsertionSort(SortEntry* e, size_t n, const SortEntryLess& less) {
  for (SortEntry* i = e + 1; i < e + n; ++i) {
    const SortEntry x = *i;
    SortEntry* j = i;
    for (; j > e && less(x, j[-1]); --j) *j = j[-1];
    *j = x;
  }
}

void RadixSort(SortEntry* from, SortEntry* to, size_t n, const SortEntryLess& less);

// Sorts the m entries of one bucket, at `to` after a bucketing pass, in
// place; `scratch` (the same positions of the other buffer) is clobbered.
void SortBucket(SortEntry* to, SortEntry* scratch, size_t m, const SortEntryLess& less) {
  if (m < 2) return;
  if (m <= kSmall) {
    InsertionSort(to, m, less);
    return;
  }
  RadixSort(to, scratch, m, less);
  std::copy(scratch, scratch + m, to);
}

// The sort on one thread: `from` into `to`, which may be the same buffer
// only for n <= kSmall.
void RadixSort(SortEntry* from, SortEntry* to, size_t n, const SortEntryLess& less) {
  if (n <= kSmall) {
    if (from != to) std::copy(from, from + n, to);
    InsertionSort(to, n, less);
    return;
  }
  uint64_t hi_diff, lo_diff;
  Differences(from, 0, n, from[0], &hi_diff, &lo_diff);
  Digit digit;
  if (!ChooseDigit(n, hi_diff, lo_diff, &digit)) {
    std::copy(from, from + n, to);
    std::sort(to, to + n, less);
    return;
  }
  // start[b]: where bucket b begins (n < 2^32: record numbers are 32-bit).
  std::vector<uint32_t> start(digit.buckets + 1, 0);
  CountDigits(from, 0, n, digit, start.data() + 1);
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  Scatter(from, 0, n, digit, fill.data(), to);
  for (size_t b = 0; b < digit.buckets; ++b)
    SortBucket(to + start[b], from + start[b], start[b + 1] - start[b], less);
}

Status ParallelRadixSort(SortEntry* from, SortEntry* to, size_t n, const SortEntryLess& less,
                         unsigned runs) {
  const size_t share = (n + runs - 1) / runs;
  auto begin_of = [&](unsigned r) { return std::min(n, share * r); };
  std::vector<uint64_t> hi_diff(runs, 0), lo_diff(runs, 0);
  const SortEntry first = from[0];
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    Differences(from, begin_of(r), begin_of(r + 1), first, &hi_diff[r], &lo_diff[r]);
  }));
  uint64_t hd = 0, ld = 0;
  for (unsigned r = 0; r < runs; ++r) {
    hd |= hi_diff[r];
    ld |= lo_diff[r];
  }
  Digit digit;
  if (!ChooseDigit(n, hd, ld, &digit)) {
    RadixSort(from, to, n, less);
    return Status::OK();
  }
  const size_t buckets = digit.buckets;
  // count[r * buckets + b]: entries of run r in bucket b, then where they go.
  std::vector<size_t> count(size_t{runs} * buckets, 0);
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    CountDigits(from, begin_of(r), begin_of(r + 1), digit, count.data() + size_t{r} * buckets);
  }));
  std::vector<size_t> start(buckets + 1, 0);
  size_t at = 0;
  for (size_t b = 0; b < buckets; ++b) {
    start[b] = at;
    for (unsigned r = 0; r < runs; ++r) {
      const size_t c = count[size_t{r} * buckets + b];
      count[size_t{r} * buckets + b] = at;
      at += c;
    }
  }
  start[buckets] = at;
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    Scatter(from, begin_of(r), begin_of(r + 1), digit, count.data() + size_t{r} * buckets, to);
  }));
  // Run r sorts the buckets that start in its share of the positions.
  return RunParallel(runs, [&](unsigned r) {
    for (size_t b = 0; b < buckets; ++b) {
      if (start[b] < begin_of(r) || start[b] >= begin_of(r + 1)) continue;
      SortBucket(to + start[b], from + start[b], start[b + 1] - start[b], less);
    }
  });
}

}  // namespace

Status SortEntries(SortEntry* from, SortEntry* to, size_t n, const SortEntryLess& less,
                   unsigned runs) {
  if (runs <= 1 || n < size_t{runs} * kPerRunMinimum) {
    RadixSort(from, to, n, less);
    return Status::OK();
  }
  return ParallelRadixSort(from, to, n, less, runs);
}

}  // namespace isam
