// Rebuilding the index from the data file: one scan finds each record's
// newest image and its key values, then per key the values are sorted and
// the tree loaded bottom-up.
#include <algorithm>
#include <bit>
#include <cstring>

#include "table/table.h"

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

// Sorts the handles with `less`, which must order by (hi, lo) first.  One
// pass buckets them by the highest bits in which they differ (bits above
// those are shared by all, so bucket order is key order), about n/4
// buckets, then each bucket, a few entries for keys spread like record
// fields, is sorted on its own: two sequential passes and tiny in-cache
// sorts instead of a sort over all n that misses the cache at every level.
template <typename Less>
void BucketSort(std::vector<SortEntry>* v, std::vector<SortEntry>* scratch, const Less& less) {
  const size_t n = v->size();
  if (n < 2) return;
  uint64_t hi_diff = 0, lo_diff = 0;
  const SortEntry first = (*v)[0];
  for (const SortEntry& e : *v) {
    hi_diff |= e.hi ^ first.hi;
    lo_diff |= e.lo ^ first.lo;
  }
  const bool use_hi = hi_diff != 0;
  const uint64_t diff = use_hi ? hi_diff : lo_diff;
  if (diff == 0) {
    std::sort(v->begin(), v->end(), less);  // equal handles: only the tails differ
    return;
  }
  // About four entries a bucket: small enough for an insertion sort.
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 8, 20);
  const int top = 63 - std::countl_zero(diff);
  const int shift = top >= bits - 1 ? top - (bits - 1) : 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  auto bucket = [use_hi, shift, mask](const SortEntry& e) {
    return static_cast<uint32_t>(((use_hi ? e.hi : e.lo) >> shift) & mask);
  };
  std::vector<uint32_t> start((size_t{1} << bits) + 1, 0);
  for (const SortEntry& e : *v) ++start[bucket(e) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  std::vector<SortEntry>& out = *scratch;
  out.resize(n);
  for (const SortEntry& e : *v) out[fill[bucket(e)]++] = e;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    SortEntry* lo = out.data() + start[b];
    SortEntry* hi = out.data() + start[b + 1];
    if (hi - lo > 16) {
      std::sort(lo, hi, less);
      continue;
    }
    for (SortEntry* i = lo + 1; i < hi; ++i) {  // insertion sort
      const SortEntry e = *i;
      SortEntry* j = i;
      for (; j > lo && less(e, j[-1]); --j) *j = j[-1];
      *j = e;
    }
  }
  v->swap(out);
}

}  // namespace

Status Table::Rebuild() {
  // One scan of the log takes each record's newest slot and, from the same
  // image, every key's sort handle (and the bytes past 16 of longer keys),
  // all indexed by record number: a later image of a record overwrites the
  // earlier one's, as the log order says it supersedes it.
  constexpr uint64_t kNone = ~uint64_t{0};
  const size_t nk = schema_.keys.size();
  std::vector<uint64_t> newest(size_t{data_->next_record_id()} + 1, kNone);
  std::vector<std::vector<SortEntry>> handles(nk);
  std::vector<std::vector<uint8_t>> tails(nk);
  size_t max_len = 0;
  for (const auto& key : schema_.keys) max_len = std::max<size_t>(max_len, key.length);
  auto tail_length = [this](size_t k) -> size_t {
    return schema_.keys[k].length > 16 ? schema_.keys[k].length - 16u : 0u;
  };
  auto grow = [&](size_t ids) {
    newest.resize(ids, kNone);
    for (size_t k = 0; k < nk; ++k) {
      handles[k].resize(ids);
      tails[k].resize(ids * tail_length(k));
    }
  };
  grow(newest.size());
  std::vector<uint8_t> buf(max_len);
  ISAM_RETURN_IF_ERROR(data_->Scan([&](uint64_t slot, uint32_t id, const uint8_t* image) {
    if (id >= newest.size()) grow(size_t{id} + 1 + newest.size() / 2);
    newest[id] = slot;
    for (size_t k = 0; k < nk; ++k) {
      const size_t len = schema_.keys[k].length;
      schema_.BuildKey(k, image, id, buf.data());
      handles[k][id] = {Word(buf.data(), len), len > 8 ? Word(buf.data() + 8, len - 8) : 0,
                        len > 16 ? id : slot};
      if (len > 16)
        std::memcpy(tails[k].data() + size_t{id} * (len - 16), buf.data() + 16, len - 16);
    }
    return Status::OK();
  }));
  // Record numbers without an image (never added) leave the handles.
  size_t n = 0;
  for (size_t id = 1; id < newest.size(); ++id) {
    if (newest[id] == kNone) continue;
    for (size_t k = 0; k < nk; ++k) handles[k][n] = handles[k][id];
    ++n;
  }
  std::vector<SortEntry> scratch;
  for (size_t k = 0; k < nk; ++k) {
    const size_t len = schema_.keys[k].length;
    const size_t tl = tail_length(k);
    std::vector<SortEntry>& order = handles[k];
    order.resize(n);
    const uint8_t* tail = tails[k].data();
    auto less = [tail, tl](const SortEntry& a, const SortEntry& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      if (tl == 0) return false;
      return std::memcmp(tail + a.aux * tl, tail + b.aux * tl, tl) < 0;
    };
    BucketSort(&order, &scratch, less);
    auto record_of = [&](const SortEntry& e) {
      if (tl > 0) return std::to_string(e.aux);
      const uint8_t* image;
      uint32_t id = 0;
      return data_->Read(e.aux, &image, &id).ok() ? std::to_string(id) : "?";
    };
    for (size_t i = 1; i < n; ++i) {
      if (!less(order[i - 1], order[i])) {
        return Status::Corrupt(data_path_ + ": records " + record_of(order[i - 1]) + " and " +
                               record_of(order[i]) + " share a value of unique key " +
                               std::to_string(k + 1));
      }
    }
    ISAM_RETURN_IF_ERROR(
        index_->tree(k)->BulkLoad(n, [&](uint64_t i, uint8_t* key, uint64_t* value) {
          const SortEntry& e = order[i];
          PutWord(e.hi, key, std::min<size_t>(len, 8));
          if (len > 8) PutWord(e.lo, key + 8, std::min<size_t>(len - 8, 8));
          if (tl > 0) std::memcpy(key + 16, tail + e.aux * tl, tl);
          *value = tl > 0 ? newest[e.aux] : e.aux;
        }));
    std::vector<SortEntry>().swap(order);  // give the memory back before the next key
    std::vector<uint8_t>().swap(tails[k]);
  }
  ISAM_RETURN_IF_ERROR(index_->Flush());
  rebuilt_ = true;
  current_ = {};
  for (auto& ks : keys_) {
    ks.cursor_on_current = false;
    ks.set_active = false;
  }
  return Status::OK();
}

}  // namespace isam
