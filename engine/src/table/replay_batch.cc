// ReplayBatch: gathering a batch's key operations, sorting them by value
// and applying each value's net change.
#include "table/replay_batch.h"

#include <algorithm>
#include <cstring>

namespace isam {

// Room is reserved for each key separately, so it holds as long as no single key gets more than
// `operations` entries. `order` is left empty here: only ApplySorted sizes it, and a key that
// always comes clustered never needs that memory.
ReplayBatch::ReplayBatch(const std::vector<uint16_t>& lengths, size_t operations)
    : keys_(lengths.size()) {
  for (size_t k = 0; k < lengths.size(); ++k) {
    keys_[k].length = lengths[k];
    keys_[k].values.reserve(operations * lengths[k]);
    keys_[k].slots.reserve(operations);
  }
}

void ReplayBatch::Add(size_t k, const uint8_t* value, uint64_t slot) {
  Ops& o = keys_[k];
  o.values.insert(o.values.end(), value, value + o.length);
  o.slots.push_back(slot);
  // Counts over all keys together, unlike the reserve, which is per key.
  ++operations_;
}

void ReplayBatch::Clear() {
  for (Ops& o : keys_) {
    o.values.clear();
    o.slots.clear();
    o.order.clear();
  }
  operations_ = 0;
}

// Counts the places where a value is smaller than the one logged before it; equal neighbours do
// not count. With 64 operations, up to 4 such places (4 * 16 <= 64) keep log order and a fifth
// brings the sort. An empty list takes the log-order path and changes nothing.
Status ReplayBatch::Apply(size_t k, BTree* tree, const std::string& where) {
  Ops& o = keys_[k];
  const size_t len = o.length;
  const uint8_t* values = o.values.data();
  const size_t count = o.slots.size();
  size_t descents = 0;
  for (size_t i = 1; i < count; ++i)
    if (std::memcmp(values + i * len, values + (i - 1) * len, len) < 0) ++descents;
  if (descents * kClusteredRun <= count) return ApplyInLogOrder(o, tree);
  return ApplySorted(k, o, tree, where);
}

// Nothing is netted or checked for alternation here; a mismatch shows only as the tree's own
// error. The operations before the failing one stay applied.
Status ReplayBatch::ApplyInLogOrder(Ops& o, BTree* tree) {
  const size_t len = o.length;
  for (size_t i = 0; i < o.slots.size(); ++i) {
    const uint8_t* v = o.values.data() + i * len;
    ISAM_RETURN_IF_ERROR(o.slots[i] == kErase ? tree->Erase(v) : tree->Insert(v, o.slots[i]));
  }
  return Status::OK();
}

Status ReplayBatch::ApplySorted(size_t k, Ops& o, BTree* tree, const std::string& where) {
  const size_t len = o.length;
  const uint8_t* values = o.values.data();
  const size_t count = o.slots.size();
  o.order.resize(count);
  // `order` is sorted in place of the values and slots, which stay in log order; aux leads back to
  // both.
  for (size_t i = 0; i < count; ++i) o.order[i] = MakeSortEntry(values + i * len, len, i);
  // By value, the bytes past the handle's 16 deciding for longer values,
  // then by operation number: a stable sort by value.
  std::sort(o.order.begin(), o.order.end(), [values, len](const SortEntry& a, const SortEntry& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    if (len > 16) {
      const int c = std::memcmp(values + a.aux * len + 16, values + b.aux * len + 16, len - 16);
      if (c != 0) return c < 0;
    }
    return a.aux < b.aux;
  });
  auto value_of = [&](size_t i) { return values + o.order[i].aux * len; };
  auto enters = [&](size_t i) { return o.slots[o.order[i].aux] != kErase; };
  const size_t n = o.order.size();
  for (size_t i = 0; i < n;) {
    const uint8_t* v = value_of(i);
    size_t j = i + 1;
    // Takes the run [i, j) of one value. Since neighbours must alternate, its first and last
    // operations alone settle the net change: enter at slot 5, erase, enter at slot 9 becomes one
    // Insert with slot 9.
    for (; j < n && std::memcmp(value_of(j), v, len) == 0; ++j) {
      if (enters(j) == enters(j - 1))
        return Status::Corrupt(where + ": the log " + (enters(j) ? "enters" : "erases") +
                               " a value of key " + std::to_string(k + 1) + " twice in a row");
    }
    const bool first_enters = enters(i);
    const bool last_enters = enters(j - 1);
    // Holds kErase when the run ends in an erase, so it is used only under last_enters.
    const uint64_t last_slot = o.slots[o.order[j - 1].aux];
    Status st;
    if (!first_enters && last_enters) {
      st = tree->Update(v, last_slot);
    } else if (!first_enters) {
      st = tree->Erase(v);
    } else if (last_enters) {
      st = tree->Insert(v, last_slot);
    } else {
      uint64_t found = 0;
      // Here finding the value is the failure and ISAM_NO_RECORD the expected answer; any other
      // error is returned as it is.
      st = tree->Get(v, &found);
      if (st.ok())
        st = Status::Corrupt(where + ": the log enters a value of key " + std::to_string(k + 1) +
                             " that the checkpoint already holds");
      else if (st.is(ISAM_NO_RECORD))
        st = Status::OK();
    }
    ISAM_RETURN_IF_ERROR(st);
    i = j;
  }
  return Status::OK();
}

}  // namespace isam
