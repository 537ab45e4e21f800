// Rebuilding the index from the data file: find each record's newest
// image, then per key sort the key values and load the tree bottom-up.
#include <algorithm>
#include <bit>
#include <cstring>

#include "table/live_records.h"
#include "table/table.h"

namespace isam {
namespace {

// Sort handle of one key value: its first 16 bytes as two big-endian
// numbers, so entries order by plain integer comparison; only values longer
// than 16 bytes that agree on those need the bytes after them.
struct SortEntry {
  uint64_t hi;
  uint64_t lo;
  uint32_t index;
};

uint64_t Word(const uint8_t* key, size_t len) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(len, 8);
  for (size_t i = 0; i < n; ++i) v = (v << 8) | key[i];
  return n == 0 ? 0 : v << (8 * (8 - n));
}

// Sorts the handles with `less`, which must order by (hi, lo) first.  One
// pass buckets them by the 16 highest bits in which they differ (bits above
// those are shared by all, so bucket order is key order), then each bucket,
// a few entries for keys spread like record fields, is sorted on its own:
// two sequential passes and small in-cache sorts instead of a sort over all
// n that misses the cache at every level.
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
  const int top = 63 - std::countl_zero(diff);
  const int shift = top >= 15 ? top - 15 : 0;
  auto bucket = [use_hi, shift](const SortEntry& e) {
    return static_cast<uint32_t>(((use_hi ? e.hi : e.lo) >> shift) & 0xFFFF);
  };
  std::vector<uint32_t> start(size_t{1} << 16 | 1, 0);
  for (const SortEntry& e : *v) ++start[bucket(e) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  std::vector<SortEntry>& out = *scratch;
  out.resize(n);
  for (const SortEntry& e : *v) out[fill[bucket(e)]++] = e;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b + 1] - start[b] > 1)
      std::sort(out.begin() + start[b], out.begin() + start[b + 1], less);
  }
  v->swap(out);
}

}  // namespace

Status Table::Rebuild() {
  std::vector<LiveRecord> live;
  ISAM_RETURN_IF_ERROR(CollectLiveRecords(data_.get(), &live));
  const size_t n = live.size();
  // One set of buffers serves every key in turn.
  size_t max_len = 0;
  for (const auto& key : schema_.keys) max_len = std::max<size_t>(max_len, key.length);
  std::vector<uint8_t> values(n * max_len);
  std::vector<SortEntry> order(n), scratch;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    const size_t len = schema_.keys[k].length;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* image;
      uint32_t id;
      ISAM_RETURN_IF_ERROR(data_->Read(live[i].slot, &image, &id));
      uint8_t* v = values.data() + i * len;
      schema_.BuildKey(k, image, live[i].record_id, v);
      order[i] = {Word(v, len), len > 8 ? Word(v + 8, len - 8) : 0, static_cast<uint32_t>(i)};
    }
    const uint8_t* base = values.data();
    auto less = [base, len](const SortEntry& a, const SortEntry& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      if (len <= 16) return false;
      return std::memcmp(base + size_t{a.index} * len + 16, base + size_t{b.index} * len + 16,
                         len - 16) < 0;
    };
    BucketSort(&order, &scratch, less);
    for (size_t i = 1; i < n; ++i) {
      if (!less(order[i - 1], order[i])) {
        return Status::Corrupt(data_path_ + ": records " +
                               std::to_string(live[order[i - 1].index].record_id) + " and " +
                               std::to_string(live[order[i].index].record_id) +
                               " share a value of unique key " + std::to_string(k + 1));
      }
    }
    ISAM_RETURN_IF_ERROR(
        index_->tree(k)->BulkLoad(n, [&](uint64_t i, uint8_t* key, uint64_t* value) {
          const SortEntry& e = order[i];
          std::memcpy(key, base + size_t{e.index} * len, len);
          *value = live[e.index].slot;
        }));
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
