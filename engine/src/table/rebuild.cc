// Rebuilding the index from the data file: a scan finds each record's
// newest image, its key values are taken from it, then per key the values
// are sorted and the tree loaded bottom-up.  The scan, the key values and
// the sorts run on transient worker threads (see Table::Rebuild).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "table/live_records.h"
#include "table/table.h"
#include "util/alloc.h"
#include "util/parallel.h"

namespace isam {
namespace {

// Sort handle of one key value: its first 16 bytes as two big-endian
// numbers, so entries order by plain integer comparison; only values longer
// than 16 bytes that agree on those need the bytes after them.
// `aux` is the slot of the image for keys of up to 16 bytes, so the load
// needs nothing else; for longer keys it is the record number, which finds
// the bytes after 16 and the slot.
struct SortEntry {
  uint64_t hi;
  uint64_t lo;
  uint64_t aux;
};

uint64_t Word(const uint8_t* key, size_t len) {
  if (len >= 8) {
    uint64_t v;
    std::memcpy(&v, key, 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | key[i];
  return len == 0 ? 0 : v << (8 * (8 - len));
}

// The first `len` (<= 8) bytes of the big-endian image of w.
void PutWord(uint64_t w, uint8_t* out, size_t len) {
  if (len == 8) {
    w = __builtin_bswap64(w);
    std::memcpy(out, &w, 8);
    return;
  }
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(w >> (56 - 8 * i));
}

// An uninitialised array of n trivially copyable T: the rebuild's buffers
// are large and written in full by the runs that fill them, so their pages
// are first touched there, in parallel, and never cleared first.  Made by
// Allocate, which is ISAM_NO_MEMORY when the memory cannot be had.
template <typename T>
class Buffer {
 public:
  static Status Allocate(size_t n, std::unique_ptr<Buffer>* out) {
    void* p = TryAllocate(n * sizeof(T), alignof(T));
    if (p == nullptr)
      return Status::Error(
          ISAM_NO_MEMORY, "index rebuild: a buffer of " + std::to_string(n * sizeof(T)) + " bytes");
    out->reset(new Buffer(static_cast<T*>(p)));
    return Status::OK();
  }
  ~Buffer() { FreeAllocation(p_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }

 private:
  explicit Buffer(T* p) : p_(p) {}
  T* p_;
};

// Sorts with `less`, which must order by (hi, lo) first, moving the n
// entries of `from` into `to` (both n long; `from` is clobbered).  Most
// significant bits first: one pass buckets them by the highest bits in
// which they differ (bits above those are shared by all, so bucket order
// is key order), about n/8 buckets, then each bucket is sorted on its own
// the same way, with the roles of the two buffers swapped, until buckets
// are small enough for an insertion sort.  Sequential passes and in-cache
// sorts instead of a sort over all n that misses the cache at every level.
template <typename Less>
void RadixSort(SortEntry* from, SortEntry* to, size_t n, const Less& less) {
  constexpr size_t kSmall = 16;
  if (n <= kSmall) {
    if (from != to) std::copy(from, from + n, to);
    for (SortEntry* i = to + 1; i < to + n; ++i) {  // insertion sort
      const SortEntry e = *i;
      SortEntry* j = i;
      for (; j > to && less(e, j[-1]); --j) *j = j[-1];
      *j = e;
    }
    return;
  }
  uint64_t hi_diff = 0, lo_diff = 0;
  const SortEntry first = from[0];
  for (size_t i = 0; i < n; ++i) {
    hi_diff |= from[i].hi ^ first.hi;
    lo_diff |= from[i].lo ^ first.lo;
  }
  const bool use_hi = hi_diff != 0;
  const uint64_t diff = use_hi ? hi_diff : lo_diff;
  if (diff == 0) {  // equal handles: only the tails differ
    std::copy(from, from + n, to);
    std::sort(to, to + n, less);
    return;
  }
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 4, 11);
  const int top = 63 - std::countl_zero(diff);
  const int shift = top >= bits - 1 ? top - (bits - 1) : 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  auto bucket = [use_hi, shift, mask](const SortEntry& e) {
    return static_cast<uint32_t>(((use_hi ? e.hi : e.lo) >> shift) & mask);
  };
  std::vector<uint32_t> start((size_t{1} << bits) + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[bucket(from[i]) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) to[fill[bucket(from[i])]++] = from[i];
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    const size_t m = start[b + 1] - start[b];
    if (m < 2) continue;
    SortEntry* in_to = to + start[b];
    SortEntry* in_from = from + start[b];
    if (m <= kSmall) {
      RadixSort(in_to, in_to, m, less);  // in place: copy onto itself, then insert
    } else {
      RadixSort(in_to, in_from, m, less);
      std::copy(in_from, in_from + m, in_to);
    }
  }
}

// RadixSort's first pass spread over `runs` threads: each counts and
// moves its own share of the entries into its own part of every bucket,
// then each sorts a share of the buckets.
template <typename Less>
Status ParallelRadixSort(SortEntry* from, SortEntry* to, size_t n, const Less& less,
                         unsigned runs) {
  if (runs <= 1 || n < size_t{runs} * 4096) {
    RadixSort(from, to, n, less);
    return Status::OK();
  }
  std::vector<uint64_t> hi_diff(runs, 0), lo_diff(runs, 0);
  const size_t share = (n + runs - 1) / runs;
  auto begin_of = [&](unsigned r) { return std::min(n, share * r); };
  const SortEntry first = from[0];
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    uint64_t h = 0, l = 0;
    for (size_t i = begin_of(r); i < begin_of(r + 1); ++i) {
      h |= from[i].hi ^ first.hi;
      l |= from[i].lo ^ first.lo;
    }
    hi_diff[r] = h;
    lo_diff[r] = l;
  }));
  uint64_t hd = 0, ld = 0;
  for (unsigned r = 0; r < runs; ++r) {
    hd |= hi_diff[r];
    ld |= lo_diff[r];
  }
  const bool use_hi = hd != 0;
  const uint64_t diff = use_hi ? hd : ld;
  if (diff == 0) {
    RadixSort(from, to, n, less);
    return Status::OK();
  }
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 4, 11);
  const int top = 63 - std::countl_zero(diff);
  const int shift = top >= bits - 1 ? top - (bits - 1) : 0;
  const size_t buckets = size_t{1} << bits;
  const uint64_t mask = buckets - 1;
  auto bucket = [use_hi, shift, mask](const SortEntry& e) {
    return static_cast<uint32_t>(((use_hi ? e.hi : e.lo) >> shift) & mask);
  };
  // count[r * buckets + b]: entries of run r in bucket b, then where they go.
  std::vector<size_t> count(size_t{runs} * buckets, 0);
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    size_t* c = count.data() + size_t{r} * buckets;
    for (size_t i = begin_of(r); i < begin_of(r + 1); ++i) ++c[bucket(from[i])];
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
    size_t* fill = count.data() + size_t{r} * buckets;
    for (size_t i = begin_of(r); i < begin_of(r + 1); ++i) to[fill[bucket(from[i])]++] = from[i];
  }));
  // Run r sorts the buckets that start in its share of the positions.
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    for (size_t b = 0; b < buckets; ++b) {
      if (start[b] < begin_of(r) || start[b] >= begin_of(r + 1)) continue;
      const size_t m = start[b + 1] - start[b];
      if (m < 2) continue;
      SortEntry* in_to = to + start[b];
      SortEntry* in_from = from + start[b];
      RadixSort(in_to, in_from, m, less);
      std::copy(in_from, in_from + m, in_to);
    }
  }));
  return Status::OK();
}

}  // namespace

// Step 1 of a strict rebuild: newest[id] (sized for the header's next
// record number, grown for numbers past it) becomes the newest slot of
// record id plus one; the first slot that does not check out fails it.
Status Table::NewestSlots(std::vector<uint64_t>* newest_out) {
  std::vector<uint64_t>& newest = *newest_out;
  const unsigned wanted = options_.rebuild_threads;
  const unsigned scan_runs = RunsFor(data_->slot_count(), 1u << 16, wanted);
  std::vector<uint32_t> beyond(scan_runs, 0);  // per run: highest record id past `newest`
  ISAM_RETURN_IF_ERROR(
      data_->ScanParallel(scan_runs, [&](unsigned run, uint64_t slot, uint32_t id, const uint8_t*) {
        if (id >= newest.size()) {
          beyond[run] = std::max(beyond[run], id);
          return Status::OK();
        }
        // Runs hold disjoint slot ranges, but an id may have images in
        // several: the highest slot wins.
        std::atomic_ref<uint64_t> at(newest[id]);
        uint64_t seen = at.load(std::memory_order_relaxed);
        while (seen < slot + 1 &&
               !at.compare_exchange_weak(seen, slot + 1, std::memory_order_relaxed)) {
        }
        return Status::OK();
      }));
  const uint32_t past = *std::max_element(beyond.begin(), beyond.end());
  if (past > 0) {
    // Record numbers past the header's next one (only a damaged header
    // leaves them): one more pass, in log order, for just those.
    const size_t known = newest.size();
    newest.resize(size_t{past} + 1, 0);
    for (uint64_t slot = 0; slot < data_->slot_count(); ++slot) {
      const uint8_t* image;
      uint32_t id;
      ISAM_RETURN_IF_ERROR(data_->Read(slot, &image, &id));
      if (id >= known) newest[id] = slot + 1;
    }
  }

  return Status::OK();
}

Status Table::Rebuild(const UnusableSlotFn& unusable) {
  // Three steps, each spread over worker threads that write disjoint
  // parts of the buffers (the index file is written from this thread only):
  //  1. A scan of the log verifies every slot and takes each record's
  //     newest slot: the highest slot holding an image of it, as the log
  //     order says a later image supersedes an earlier one.  A salvage
  //     takes them from CollectLiveRecords instead, which skips and
  //     reports the slots that do not check out.
  //  2. Per range of record numbers, every key's sort handle (and the
  //     bytes past 16 of longer keys) from the newest image, packed over
  //     the numbers that have an image (those never added leave no gap).
  //  3. Per key, a thread sorts the handles and checks unique keys; the
  //     trees are then loaded bottom-up in key order.
  const size_t nk = schema_.keys.size();
  const unsigned wanted = options_.rebuild_threads;
  // newest[id] is the newest slot of record id plus one, 0 for none.
  std::vector<uint64_t> newest(size_t{data_->next_record_id()}, 0);
  if (unusable) {
    // Salvaging: the live-record rules decide which records stay.
    std::vector<LiveRecord> live;
    ISAM_RETURN_IF_ERROR(CollectLiveRecords(data_.get(), &live, unusable));
    if (!live.empty() && live.back().record_id >= newest.size())
      newest.resize(size_t{live.back().record_id} + 1, 0);
    for (const LiveRecord& r : live) newest[r.record_id] = r.slot + 1;
  } else {
    ISAM_RETURN_IF_ERROR(NewestSlots(&newest));
  }

  const size_t ids = newest.size();
  auto tail_length = [this](size_t k) -> size_t {
    return schema_.keys[k].length > 16 ? schema_.keys[k].length - 16u : 0u;
  };
  size_t max_len = 0;
  for (const auto& key : schema_.keys) max_len = std::max<size_t>(max_len, key.length);
  const unsigned id_runs = RunsFor(ids, 1u << 16, wanted);
  const size_t per_run = (ids + id_runs - 1) / id_runs;
  std::vector<size_t> first_at(id_runs + 1, 0);  // packed position of each run's first record
  ISAM_RETURN_IF_ERROR(RunParallel(id_runs, [&](unsigned run) {
    const size_t end = std::min(ids, per_run * (run + 1));
    size_t c = 0;
    for (size_t id = std::max<size_t>(1, per_run * run); id < end; ++id) c += newest[id] != 0;
    first_at[run + 1] = c;
  }));
  for (unsigned r = 0; r < id_runs; ++r) first_at[r + 1] += first_at[r];
  const size_t n = first_at[id_runs];
  // Left uninitialised: the pages are first touched by the runs that fill
  // them, in parallel.  A key's handle buffer, free once the sort has moved
  // the handles out, then takes its tree's pages, so it has room for both;
  // the trees' pages are numbered in key order from the next free page.
  std::vector<std::unique_ptr<Buffer<SortEntry>>> handles(nk);
  std::vector<std::unique_ptr<Buffer<uint8_t>>> tails(nk);
  std::vector<uint64_t> first_page(nk + 1, index_->pages_in_use());
  for (size_t k = 0; k < nk; ++k) {
    const uint64_t pages = index_->tree(k)->BulkPages(n);
    first_page[k + 1] = first_page[k] + pages;
    const size_t page_room = (pages * kIndexPageSize + sizeof(SortEntry) - 1) / sizeof(SortEntry);
    ISAM_RETURN_IF_ERROR(Buffer<SortEntry>::Allocate(std::max<size_t>(n, page_room), &handles[k]));
    ISAM_RETURN_IF_ERROR(Buffer<uint8_t>::Allocate(ids * tail_length(k), &tails[k]));
  }
  std::vector<Status> failed(id_runs);
  ISAM_RETURN_IF_ERROR(RunParallel(id_runs, [&](unsigned run) {
    std::vector<uint8_t> buf(max_len);
    size_t at = first_at[run];
    const size_t end = std::min(ids, per_run * (run + 1));
    for (size_t id = std::max<size_t>(1, per_run * run); id < end; ++id) {
      if (newest[id] == 0) continue;
      const uint64_t slot = newest[id] - 1;
      const uint8_t* image;
      uint32_t rid;
      Status st = data_->Read(slot, &image, &rid);  // verified in step 1
      if (!st.ok()) {
        failed[run] = st;
        return;
      }
      for (size_t k = 0; k < nk; ++k) {
        const size_t len = schema_.keys[k].length;
        schema_.BuildKey(k, image, rid, buf.data());
        (*handles[k])[at] = {Word(buf.data(), len), len > 8 ? Word(buf.data() + 8, len - 8) : 0,
                             len > 16 ? id : slot};
        if (len > 16) std::memcpy(tails[k]->get() + id * (len - 16), buf.data() + 16, len - 16);
      }
      ++at;
    }
  }));
  for (const Status& st : failed) ISAM_RETURN_IF_ERROR(st);

  // Step 3, a thread per key: sort, check a unique key, make the tree's
  // pages.  dup[k] is the position after which key k holds a value twice
  // (0: none).
  std::vector<size_t> dup(nk, 0);
  std::vector<std::unique_ptr<Buffer<SortEntry>>> sorted(nk);
  std::vector<BTree::BulkResult> built(nk);
  std::vector<Status> build_failed(nk);
  const unsigned sort_runs =
      std::max<unsigned>(1, RunsFor(n, 1u << 16, wanted) / std::max<unsigned>(1, nk));
  ISAM_RETURN_IF_ERROR(RunParallel(static_cast<unsigned>(nk), [&](unsigned k) {
    build_failed[k] = Buffer<SortEntry>::Allocate(n, &sorted[k]);
    if (!build_failed[k].ok()) return;
    const SortEntry* order = sorted[k]->get();
    const size_t len = schema_.keys[k].length;
    const size_t tl = tail_length(k);
    const uint8_t* tail = tails[k]->get();
    auto less = [tail, tl](const SortEntry& a, const SortEntry& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      if (tl == 0) return false;
      return std::memcmp(tail + a.aux * tl, tail + b.aux * tl, tl) < 0;
    };
    build_failed[k] = ParallelRadixSort(handles[k]->get(), sorted[k]->get(), n, less, sort_runs);
    if (!build_failed[k].ok()) return;
    // The build checks that the keys strictly ascend; sorted, they fail
    // to only where a value repeats, which is then looked for.
    const Status st = index_->tree(k)->BuildBulkPages(
        n,
        [&](uint64_t i, uint8_t* key, uint64_t* value) {
          const SortEntry& e = order[i];
          PutWord(e.hi, key, std::min<size_t>(len, 8));
          if (len > 8) PutWord(e.lo, key + 8, std::min<size_t>(len - 8, 8));
          if (tl > 0) std::memcpy(key + 16, tail + e.aux * tl, tl);
          *value = tl > 0 ? newest[e.aux] - 1 : e.aux;
        },
        first_page[k], reinterpret_cast<uint8_t*>(handles[k]->get()), sort_runs, &built[k]);
    if (st.is(ISAM_BAD_ARGUMENT)) {
      for (size_t i = 1; i < n; ++i) {
        if (!less(order[i - 1], order[i])) {
          dup[k] = i;
          return;
        }
      }
    }
    build_failed[k] = st;
    sorted[k].reset();  // handed back here, in parallel, rather than after the join
  }));
  for (size_t k = 0; k < nk; ++k) {
    if (dup[k] == 0) continue;
    const size_t tl = tail_length(k);
    auto record_of = [&](const SortEntry& e) {
      if (tl > 0) return std::to_string(e.aux);
      const uint8_t* image;
      uint32_t id = 0;
      return data_->Read(e.aux, &image, &id).ok() ? std::to_string(id) : "?";
    };
    return Status::Corrupt(data_path_ + ": records " + record_of((*sorted[k])[dup[k] - 1]) +
                           " and " + record_of((*sorted[k])[dup[k]]) +
                           " share a value of unique key " + std::to_string(k + 1));
  }
  for (size_t k = 0; k < nk; ++k) ISAM_RETURN_IF_ERROR(build_failed[k]);
  for (size_t k = 0; k < nk; ++k) {
    ISAM_RETURN_IF_ERROR(
        index_->tree(k)->InstallBulkPages(built[k], reinterpret_cast<uint8_t*>(handles[k]->get())));
    handles[k].reset();  // give the memory back before the next key
  }
  // The pages went straight to the file; nothing is left in the cache.  No
  // sync here: the header on disk still says the index is not clean, so a
  // crash before the next close rebuilds it again, and the close syncs.
  rebuilt_ = true;
  current_ = {};
  for (auto& ks : keys_) {
    ks.cursor_on_current = false;
    ks.set_active = false;
  }
  return Status::OK();
}

}  // namespace isam
