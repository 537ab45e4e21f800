// ReplayBatch: the key operations of a run of consecutive log slots,
// gathered per key and applied to the trees in key order.
//
// A replay in log order visits a leaf once per slot that touches it, from a
// cold cache, in no order the file's pages have.  Applying the same
// operations sorted by value visits each leaf once per run of values that
// fall in it (the tree's hinted leaf serves the rest), and the leaves in
// the order the tree holds them.  That is the same result: keys are unique
// in a tree, operations on different values commute, and the sort is
// stable, so the operations on one value keep their log order.
//
// The operations on one value are netted to the one change they make
// together, checked as the log order would have been: they must alternate
// (a value can only be entered when absent and erased when present), and
// the net change must find the tree as the first operation expects it:
//   first erase, last enter   -> Update (the value must be there)
//   first erase, last erase   -> Erase  (there)
//   first enter, last enter   -> Insert (absent)
//   first enter, last erase   -> Get    (must be absent; nothing changes)
// Any failure means the checkpoint does not match the log: the caller
// rebuilds.
//
// Memory: (key length + 12) bytes per operation held; the caller bounds
// the slots of one batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "table/key_sort.h"
#include "util/status.h"

namespace isam {

class ReplayBatch {
 public:
  // One list per key, of values `lengths[k]` bytes long.
  explicit ReplayBatch(const std::vector<uint16_t>& lengths);

  // Notes that slot `slot` enters `value` into key k.
  void Enter(size_t k, const uint8_t* value, uint64_t slot) { Add(k, value, slot); }
  // Notes that `value` leaves key k.
  void Erase(size_t k, const uint8_t* value) { Add(k, value, kErase); }

  size_t operations() const { return operations_; }

  // Applies key k's operations to `tree`, in value order, netted as above.
  // `where` names the index for a failure's message.
  Status Apply(size_t k, BTree* tree, const std::string& where);

  // Forgets every operation, keeping the memory for the next batch.
  void Clear();

 private:
  static constexpr uint64_t kErase = ~uint64_t{0};
  struct Ops {
    uint16_t length = 0;
    std::vector<uint8_t> values;   // length bytes per operation, in log order
    std::vector<uint64_t> slots;   // the slot entered, or kErase
    std::vector<SortEntry> order;  // per operation, aux its number; sorted by value
  };
  void Add(size_t k, const uint8_t* value, uint64_t slot);

  std::vector<Ops> keys_;
  size_t operations_ = 0;
};

}  // namespace isam
