// Rebuilding the index from the data file: find each record's newest
// image, then per key sort the key values and load the tree bottom-up.
#include <algorithm>
#include <cstring>

#include "table/live_records.h"
#include "table/table.h"

namespace isam {
namespace {

// Sort handle of one key value: its first 8 bytes as a big-endian number
// settle most comparisons without touching the value itself.
struct SortEntry {
  uint64_t prefix;
  uint32_t index;
};

uint64_t Prefix(const uint8_t* key, size_t len) {
  uint64_t v = 0;
  size_t n = std::min<size_t>(len, 8);
  for (size_t i = 0; i < n; ++i) v = (v << 8) | key[i];
  return v << (8 * (8 - n));
}

}  // namespace

Status Table::Rebuild() {
  std::vector<LiveRecord> live;
  ISAM_RETURN_IF_ERROR(CollectLiveRecords(data_.get(), &live));
  const size_t n = live.size();
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    const size_t len = schema_.keys[k].length;
    std::vector<uint8_t> values(n * len);
    std::vector<SortEntry> order(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* image;
      uint32_t id;
      ISAM_RETURN_IF_ERROR(data_->Read(live[i].slot, &image, &id));
      uint8_t* v = values.data() + i * len;
      schema_.BuildKey(k, image, live[i].record_id, v);
      order[i] = {Prefix(v, len), static_cast<uint32_t>(i)};
    }
    const uint8_t* base = values.data();
    auto less = [base, len](const SortEntry& a, const SortEntry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (len <= 8) return false;
      return std::memcmp(base + a.index * len + 8, base + b.index * len + 8, len - 8) < 0;
    };
    std::sort(order.begin(), order.end(), less);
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
