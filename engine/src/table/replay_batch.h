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
// A key whose operations already come in ascending runs (on average at
// least kClusteredRun values long: a writer that added records in key
// order, or many values in few places) gains nothing from the sort, whose
// cost is then most of the work: its operations are applied one by one in
// log order, as a slot-by-slot replay would, the tree's hinted leaf taking
// each run.
//
// Memory: (key length + 8) bytes per operation, and 24 more while sorted;
// the caller bounds the operations of one batch.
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
  static constexpr size_t kClusteredRun = 16;

  // One list per key, of values `lengths[k]` bytes long, with room for
  // `operations` per key (reserved, so a batch never moves its lists).
  ReplayBatch(const std::vector<uint16_t>& lengths, size_t operations);

  // Notes that slot `slot` enters `value` into key k.
  void Enter(size_t k, const uint8_t* value, uint64_t slot) { Add(k, value, slot); }
  // Notes that `value` leaves key k.
  void Erase(size_t k, const uint8_t* value) { Add(k, value, kErase); }

  size_t operations() const { return operations_; }

  // Applies key k's operations to `tree`: in value order, netted as
  // above, or in log order when they come clustered.  `where` names the
  // index for a failure's message.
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
  Status ApplyInLogOrder(Ops& o, BTree* tree);
  Status ApplySorted(size_t k, Ops& o, BTree* tree, const std::string& where);

  std::vector<Ops> keys_;
  size_t operations_ = 0;
};

}  // namespace isam
